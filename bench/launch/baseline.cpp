// launchbase.exe: the launch-time benchmark's baseline, the least a program does to run an engine
// library that already lies on disk: load it with LoadLibraryExW, call "_QmbMainW@8" once with its
// own command line and 0, release it and exit with the engine's result. Like the launcher it has
// no C runtime and imports every kernel32 and user32 function that loader.exe imports (run.sh
// compares the two import tables), so that the system loader does the same work for both before
// their entry points run.
//
//   launchbase.exe          exits 0 at once: the start of a process with these imports, nothing
//   more launchbase.exe PATH     runs the engine library PATH (the rest of the command line,
//   optionally
//                           in double quotes) and exits with its result; 2 when it does not load,
//                           3 when it has no entry point
#include <windows.h>

#include "support/command_tail.h"

namespace {

typedef DWORD(WINAPI* QmbMainW)(LPCWSTR command_line, DWORD reserved);

// Takes the address of every function that loader.exe imports, so that each is in this program's
// import table too. The addresses come from the import address table at run time, which is why
// this is a local table and not a static one (there is no runtime to initialise a static one).
UINT_PTR TouchLoaderImports() {
  const void* const imports[] = {
      // kernel32
      reinterpret_cast<const void*>(&CloseHandle),
      reinterpret_cast<const void*>(&CreateFileMappingW),
      reinterpret_cast<const void*>(&CreateFileW),
      reinterpret_cast<const void*>(&DeleteFileW),
      reinterpret_cast<const void*>(&ExitProcess),
      reinterpret_cast<const void*>(&FreeLibrary),
      reinterpret_cast<const void*>(&GetCommandLineW),
      reinterpret_cast<const void*>(&GetCurrentProcessId),
      reinterpret_cast<const void*>(&GetCurrentThreadId),
      reinterpret_cast<const void*>(&GetFileAttributesW),
      reinterpret_cast<const void*>(&GetFileInformationByHandle),
      reinterpret_cast<const void*>(&GetFileSize),
      reinterpret_cast<const void*>(&GetLastError),
      reinterpret_cast<const void*>(&GetModuleFileNameW),
      reinterpret_cast<const void*>(&GetModuleHandleW),
      reinterpret_cast<const void*>(&GetProcAddress),
      reinterpret_cast<const void*>(&GetProcessHeap),
      reinterpret_cast<const void*>(&GetSystemDirectoryW),
      reinterpret_cast<const void*>(&GetSystemTimeAsFileTime),
      reinterpret_cast<const void*>(&GetTempPathW),
      reinterpret_cast<const void*>(&GetTickCount),
      reinterpret_cast<const void*>(&HeapAlloc),
      reinterpret_cast<const void*>(&HeapFree),
      reinterpret_cast<const void*>(&LoadLibraryExW),
      reinterpret_cast<const void*>(&MapViewOfFile),
      reinterpret_cast<const void*>(&MoveFileExW),
      reinterpret_cast<const void*>(&MultiByteToWideChar),
      reinterpret_cast<const void*>(&OutputDebugStringA),
      reinterpret_cast<const void*>(&ReadFile),
      reinterpret_cast<const void*>(&SetFileAttributesW),
      reinterpret_cast<const void*>(&SetFilePointer),
      reinterpret_cast<const void*>(&SetFileTime),
      reinterpret_cast<const void*>(&Sleep),
      reinterpret_cast<const void*>(&UnmapViewOfFile),
      reinterpret_cast<const void*>(&WriteFile),
      reinterpret_cast<const void*>(&lstrcpynW),
      reinterpret_cast<const void*>(&lstrlenW),
      // user32
      reinterpret_cast<const void*>(&MessageBoxA),
      reinterpret_cast<const void*>(&wsprintfW),
      reinterpret_cast<const void*>(&wvsprintfA),
  };
  UINT_PTR sum = 0;
  for (const void* address : imports) sum += reinterpret_cast<UINT_PTR>(address);
  return sum;
}

volatile UINT_PTR g_import_sum;

}  // namespace

extern "C" void WINAPI BaselineMain(void) {
  g_import_sum = TouchLoaderImports();
  WCHAR* const command_line = GetCommandLineW();
  const WCHAR* start = CommandTail(command_line);
  if (*start == 0) ExitProcess(0);
  if (*start == L'"') ++start;
  const WCHAR* end = start;
  while (*end && *end != L'"') ++end;
  WCHAR path[1024];
  if (end - start >= 1024) ExitProcess(2);
  lstrcpynW(path, start, static_cast<int>(end - start) + 1);
  HMODULE library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) ExitProcess(2);
  QmbMainW entry =
      reinterpret_cast<QmbMainW>(reinterpret_cast<void*>(GetProcAddress(library, "_QmbMainW@8")));
  if (entry == nullptr) ExitProcess(3);
  const DWORD result = entry(command_line, 0);
  FreeLibrary(library);
  ExitProcess(result);
}
