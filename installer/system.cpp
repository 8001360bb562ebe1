// System libraries by full path from the system directory.
#include "installer/system.h"

// Builds the full path of a library in the system directory and loads it, with every failure
// reported as null.
HMODULE SystemLibrary(LPCWSTR name) {
  WCHAR path[MAX_PATH + 32];
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  DWORD name_length = static_cast<DWORD>(lstrlenW(name));
  if (length == 0) return nullptr;
  // At the limits, 259 + 1 + 30 + 1 = 291 characters fit the 292 of `path`.
  if (length >= MAX_PATH || name_length > 30) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  WCHAR* p = path + length;
  if (p[-1] != '\\') *p++ = '\\';
  for (DWORD i = 0; i <= name_length; ++i) p[i] = name[i];
  return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
