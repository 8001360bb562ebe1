// The own-image check (the search for the engine container's section, over container/section.h),
// the byte compare, and the number in the temporary file name.
#include "launcher/launch.h"

#include "container/format.h"
#include "container/section.h"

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
  switch (FindImageSection(image, size, STUB_SECTION_NAME, offset)) {
    case kSectionFound:
      return kStubFound;
    case kSectionNoSignature:
      return kStubNoSignature;
    default:
      return kStubNoSection;
  }
}

DWORD NameNumber(DWORD process_id, const FILETIME& now, DWORD thread_id, DWORD tick_count) {
  return ~thread_id ^ process_id ^ tick_count ^ now.dwHighDateTime ^ now.dwLowDateTime;
}
