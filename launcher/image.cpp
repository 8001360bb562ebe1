// The own-image check and the search for the engine container's section, the byte compare it
// uses, and the number in the temporary file name.
#include "launcher/launch.h"

#include "container/format.h"

namespace {

// The 16-bit fields of the PE headers; the 32-bit ones go through the format's ReadLe32.
DWORD Read16(const BYTE* p) { return static_cast<DWORD>(p[0] | (p[1] << 8)); }

// True when [offset, offset + length) lies within the first `size` bytes.
bool Within(DWORD offset, DWORD length, DWORD size) {
  return length <= size && offset <= size - length;
}

}  // namespace

int MemCompare(const void* first, const void* second, DWORD count) {
  if (first == second) return 0;
  if (first == nullptr) return -1;
  if (second == nullptr) return 1;
  const BYTE* a = static_cast<const BYTE*>(first);
  const BYTE* b = static_cast<const BYTE*>(second);
  for (DWORD i = 0; i < count; ++i) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  return 0;
}

StubSearch FindStubSection(const BYTE* image, DWORD size, DWORD* offset) {
  if (image == nullptr || !Within(0, 0x40, size) || Read16(image) != 0x5A4D)
    return kStubNoSignature;
  const DWORD pe = ReadLe32(image + 0x3C);
  if (!Within(pe, 24, size) || ReadLe32(image + pe) != 0x00004550) return kStubNoSignature;

  const DWORD sections = Read16(image + pe + 6);
  const DWORD optional_size = Read16(image + pe + 20);
  DWORD header = pe + 24 + optional_size;  // cannot overflow: pe < size, the rest < 2^17
  for (DWORD i = 0; i < sections; ++i, header += 40) {
    if (!Within(header, 40, size)) return kStubNoSection;
    if (MemCompare(image + header, STUB_SECTION_NAME, SECTION_NAME_SIZE) != 0) continue;
    const DWORD raw = ReadLe32(image + header + 20);
    if (raw == 0) return kStubNoSection;
    *offset = raw;
    return kStubFound;
  }
  return kStubNoSection;
}

DWORD NameNumber(DWORD process_id, const FILETIME& now, DWORD thread_id, DWORD tick_count) {
  return ~thread_id ^ process_id ^ tick_count ^ now.dwHighDateTime ^ now.dwLowDateTime;
}
