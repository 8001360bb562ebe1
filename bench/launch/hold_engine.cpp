// QMB_HOLD.DLL: an engine for the launch-time benchmark's memory figures. Its "_QmbMainW@8"
// returns 0 at once, like the reference engine without settings, unless the environment variable
// QMB_BENCH_HOLD names a file: then it creates that file and waits, before it returns 0, until
// the file is gone (at most 60 s). Meanwhile the host reads the peak resident memory of the
// process, which by then has done everything a launch does but the release of the library, the
// deletion of its file and the exit. Windows build; no C runtime, kernel32 only.
#include <windows.h>

namespace {

constexpr DWORD kHoldLimitMs = 60000;

}  // namespace

extern "C" BOOL WINAPI HoldEntry(HINSTANCE, DWORD, LPVOID) { return TRUE; }

extern "C" DWORD WINAPI QmbMainW(LPCWSTR, DWORD) {
  WCHAR path[1024];
  const DWORD length = GetEnvironmentVariableW(L"QMB_BENCH_HOLD", path, 1024);
  if (length == 0 || length >= 1024) return 0;
  HANDLE file =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(file);
  const DWORD start = GetTickCount();
  while (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES &&
         GetTickCount() - start < kHoldLimitMs)
    Sleep(2);
  return 0;
}
