// LauncherMain: the whole life of the setup process. Gather (name number, module path), locate
// the engine container in the own image, extract the engine into the temporary directory, load
// it, run it with the composed command line, then clean up and exit with the engine's result.
// Every failure before the engine runs is reported once and passes through the same clean-up.
#include "launcher/launch.h"

#include "base/files.h"
#include "cmdline/engine_cmdline.h"
#include "container/extract.h"
#include "container/format.h"

namespace {

typedef DWORD(WINAPI* QmbMainW)(LPCWSTR command_line, DWORD reserved);

// "Qmb" + 8 hex digits + ".dll" and the terminator.
constexpr DWORD kFileNameChars = 16;

DWORD g_exit_code;

// The run's paths and what the clean-up releases. The last four members start out as "nothing to
// release" and are set as soon as there is something: the clean-up releases the command line and
// the library when they are not null, and deletes the file named by temp_path only once
// engine_file_may_exist is true, from the moment the extraction may create it; before that,
// temp_path may hold anything. engine_file_ours says that this run's extraction created the file
// at temp_path (its CREATE_NEW succeeded), so that the file is this run's own.
struct RunState {
  WCHAR module_path[kModulePathChars];
  WCHAR temp_path[kTempPathChars];
  bool engine_file_may_exist;
  BOOL engine_file_ours;
  WCHAR* command_line;
  HMODULE library;
};

// Loads the engine so that its own dependencies come from the system directory only, never from
// the temporary directory beside it, which less privileged processes can write. Systems that do
// not know that flag refuse it with ERROR_INVALID_PARAMETER; there the older search is all there
// is.
HMODULE LoadEngine(LPCWSTR path) {
  HMODULE library = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return library;
}

// Removes the file at the temporary path, whatever it is. Read-only and system are cleared first
// (not on a file with further names: ClearReadOnlyAndSystem). Each attempt that is denied access
// (the engine's image still mapped by a library that pinned itself, a read-only file whose bits
// could not be cleared) waits 500 ms, up to ten attempts; any other failure ends the attempts at
// once. A file still there after the attempts (ten denials, or a failure other than "not found",
// such as a file held open) is handed to the system for deletion at its next start, and only when
// `ours`, the file this run's extraction created: the launcher runs elevated, so it may, and
// nothing of its own is left in the temporary directory for good, while whatever another process
// put at the path (a file, a link, a folder) is never given to the system to delete. A file gone
// in the meantime needs no hand-over. The hand-over is not checked and not reported.
void DeleteEngineFile(LPCWSTR path, BOOL ours) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  ClearReadOnlyAndSystem(path, attributes);
  DWORD error = 0;
  for (DWORD attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    if (DeleteFileW(path)) return;
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED) break;
    Sleep(kDeletePauseMs);
  }
  if (!ours || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
  MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

[[noreturn]] void CleanUpAndExit(RunState& run) {
  if (run.library != nullptr) {
    for (DWORD i = 0; i < kMaxLibraryReleases && FreeLibrary(run.library); ++i) {
    }
  }
  if (run.engine_file_may_exist) DeleteEngineFile(run.temp_path, run.engine_file_ours);
  MemFree(run.command_line);
  ExitProcess(g_exit_code);
}

[[noreturn]] void Fail(RunState& run, DWORD exit_code) {
  g_exit_code = exit_code;
  CleanUpAndExit(run);
}

}  // namespace

extern "C" void WINAPI LauncherMain(void) {
  RunState run;
  run.engine_file_may_exist = false;
  run.engine_file_ours = FALSE;
  run.command_line = nullptr;
  run.library = nullptr;

  // Gathering.
  const DWORD process_id = GetCurrentProcessId();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const DWORD thread_id = GetCurrentThreadId();
  const DWORD number = NameNumber(process_id, now, thread_id, GetTickCount());

  const DWORD path_length = GetModuleFileNameW(nullptr, run.module_path, kModulePathChars);
  if (path_length == 0) {
    const DWORD error = GetLastError();
    if (error == ERROR_CALL_NOT_IMPLEMENTED) {
      ReportFatal("This installer is for Windows 2000 and later\n");
      Fail(run, kExitWrongSystem);
    }
    ReportFatal("GetModuleFileName() failed => %u\n", error);
    Fail(run, kExitSystemFailure);
  }
  if (path_length >= kModulePathChars) {
    // The path was cut to fit; a cut path would name some other file.
    ReportFatal("GetModuleFileName() failed => %u\n",
                static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    Fail(run, kExitSystemFailure);
  }

  // Locating.
  DWORD container_offset = 0;
  switch (FindStubSection(reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr)),
                          LAUNCHER_HEADER_BYTES, &container_offset)) {
    case kStubFound:
      break;
    case kStubNoSignature:
      ReportFatal("Executable has no valid MZ signature\n");
      Fail(run, kExitBadImage);
    case kStubNoSection:
      ReportFatal("Executable has no %s section\n", STUB_SECTION_NAME);
      Fail(run, kExitBadImage);
  }

  // Extracting.
  const DWORD dir_length = GetTempPathW(kTempPathChars, run.temp_path);
  if (dir_length == 0) {
    ReportFatal("GetTempPath() failed => %u\n", GetLastError());
    Fail(run, kExitSystemFailure);
  }
  if (dir_length > kTempPathChars - kFileNameChars) {
    // Too long for the buffer (then nothing was written) or for the file name behind it.
    ReportFatal("GetTempPath() failed => %u\n", static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    Fail(run, kExitSystemFailure);
  }
  wsprintfW(run.temp_path + lstrlenW(run.temp_path), QMB_W("Qmb%08lX.dll"), number);

  run.engine_file_may_exist = true;
  const DWORD extracted = ExtractEngine(run.module_path, container_offset, ENGINE_ENTRY_ID_LOW,
                                        ENGINE_ENTRY_ID_HIGH, run.temp_path, &run.engine_file_ours);
  if (extracted != 0) {
    ReportFatal("Error %u while extracting QMB.DLL to %ls\n", extracted, run.temp_path);
    Fail(run, kExitEngineFailed);
  }

  // Loading.
  run.library = LoadEngine(run.temp_path);
  if (run.library == nullptr) {
    ReportFatal("Error %u while loading QMB.DLL %ls\n", GetLastError(), run.temp_path);
    Fail(run, kExitEngineFailed);
  }
  QmbMainW engine = reinterpret_cast<QmbMainW>(
      reinterpret_cast<void*>(GetProcAddress(run.library, "_QmbMainW@8")));
  if (engine == nullptr) {
    ReportFatal("Error %u while retrieving entry point from %ls\n", GetLastError(), run.temp_path);
    Fail(run, kExitEngineFailed);
  }

  // Running. The path argument written behind the command line takes the module path and seven
  // characters more (the blank, "/d:", the two quotes and the terminator); the room asked for is
  // the path and 32 characters, so the argument always fits, with 25 to spare.
  run.command_line = BuildEngineCommandLine(run.module_path, lstrlenW(run.module_path) + 32);
  if (run.command_line == nullptr) {
    // No message or code exists for this; it is reported like the other failed system requests.
    ReportFatal("BuildEngineCommandLine() failed => %u\n",
                static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    Fail(run, kExitSystemFailure);
  }
  wsprintfW(run.command_line + lstrlenW(run.command_line), QMB_W(" /d:\"%s\""), run.module_path);
  g_exit_code = engine(run.command_line, 0);
  CleanUpAndExit(run);
}
