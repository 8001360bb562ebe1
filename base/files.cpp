// Making a file deletable (base/files.h).
#include "base/files.h"

namespace {

constexpr DWORD kReadOnlyAndSystem = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;

// Whether the file at `path` has more names than this one; false when the system cannot tell. The
// file is opened for no access at all, shared every way, and a link at the path is examined
// itself, not the file it names.
bool HasOtherNames(LPCWSTR path) {
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL known = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  return known && info.nNumberOfLinks > 1;
}

}  // namespace

void ClearReadOnlyAndSystem(LPCWSTR path, DWORD attributes) {
  if (HasOtherNames(path)) return;
  SetFileAttributesW(path, attributes & ~kReadOnlyAndSystem);
}
