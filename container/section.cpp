// The section search of container/section.h.
#include "container/section.h"

#include "container/format.h"

namespace {

bool Within(DWORD offset, DWORD length, DWORD size) {
  return length <= size && offset <= size - length;
}

}  // namespace

SectionSearch FindImageSection(const BYTE* image, DWORD size, const char* name, DWORD* offset) {
  if (image == nullptr || !Within(0, 0x40, size) || ReadLe16(image) != 0x5A4D)
    return kSectionNoSignature;
  const DWORD pe = ReadLe32(image + 0x3C);
  if (!Within(pe, 24, size) || ReadLe32(image + pe) != 0x00004550) return kSectionNoSignature;

  const DWORD sections = ReadLe16(image + pe + 6);
  const DWORD optional_size = ReadLe16(image + pe + 20);
  DWORD header = pe + 24 + optional_size;  // cannot overflow: pe < size, the rest < 2^17
  for (DWORD i = 0; i < sections; ++i, header += 40) {
    if (!Within(header, 40, size)) return kSectionMissing;
    bool same = true;
    for (DWORD k = 0; k < SECTION_NAME_SIZE; ++k) {
      same = same && image[header + k] == static_cast<BYTE>(name[k]);
    }
    if (!same) continue;
    const DWORD raw = ReadLe32(image + header + 20);
    if (raw == 0) return kSectionMissing;
    *offset = raw;
    return kSectionFound;
  }
  return kSectionMissing;
}
