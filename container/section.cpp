// The section search of container/section.h.
#include "container/section.h"

#include "container/format.h"

namespace {

// Subtracting instead of adding keeps the test free of wrap-around, and checking length first
// keeps the subtraction from going below zero. With offset 0xFFFFFFF0, length 24 and size 4096,
// the sum would wrap to 8 and pass, while 0xFFFFFFF0 <= 4072 fails.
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
  // The bounds check on each pass leaves header + 40 <= size, so the step cannot overflow either.
  for (DWORD i = 0; i < sections; ++i, header += 40) {
    if (!Within(header, 40, size)) return kSectionMissing;
    bool same = true;
    // All eight bytes count, zero padding included, so `name` must be readable for that length.
    for (DWORD k = 0; k < SECTION_NAME_SIZE; ++k) {
      same = same && image[header + k] == static_cast<BYTE>(name[k]);
    }
    if (!same) continue;
    const DWORD raw = ReadLe32(image + header + 20);
    // The first match decides; a later section of the same name is not tried.
    if (raw == 0) return kSectionMissing;
    *offset = raw;
    return kSectionFound;
  }
  return kSectionMissing;
}

DWORD FindFileSection(LPCWSTR path, const char* name, DWORD* offset) {
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  BYTE* bytes = static_cast<BYTE*>(MemAlloc(LAUNCHER_HEADER_BYTES));
  DWORD got = 0, error = 0;
  if (bytes == nullptr) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    // The header page whole, or the file if it is shorter: a read may deliver less.
    for (DWORD read = 1; read != 0 && got < LAUNCHER_HEADER_BYTES; got += read) {
      if (!ReadFile(file, bytes + got, LAUNCHER_HEADER_BYTES - got, &read, nullptr)) {
        error = GetLastError();
        break;
      }
    }
  }
  CloseHandle(file);
  // Passing `got` keeps the search within bytes really read, and testing `error` first keeps a
  // null block out of it.
  if (error == 0 && FindImageSection(bytes, got, name, offset) != kSectionFound)
    error = ERROR_BAD_EXE_FORMAT;
  MemFree(bytes);
  return error;
}
