// The setup engine QMBSETUP.DLL: the entry point "_QmbMainW@8" that the launcher calls with its
// command line. It reads the switches, opens the payload of the setup executable named by the
// trailing /d:, and verifies, installs silently, or installs through its window; then it runs
// the package's program. kernel32 only at load time: the window's libraries are loaded by full
// path when a window is shown.
#include "installer/setup.h"

#include "installer/text.h"
#include "installer/texts.h"

namespace {

// The tests' controls: a deterministic cancel, QMB_SETUP_TEST_CANCEL=file:N or commit:N, and a
// pause before each file for the window's tests, QMB_SETUP_TEST_CANCEL=pause:MILLISECONDS.
void ReadTestControl(InstallJob* job) {
  WCHAR value[32];
  const DWORD length = GetEnvironmentVariableW(QMB_W("QMB_SETUP_TEST_CANCEL"), value, 32);
  if (length == 0 || length >= 32) return;
  DWORD* field = nullptr;
  DWORD skip = 0;
  if (StartsWithAscii(value, length, "pause:")) {
    field = &job->PausePerFile;
    skip = 6;
  } else if (StartsWithAscii(value, length, "file:")) {
    field = &job->CancelAtFile;
    skip = 5;
  } else if (StartsWithAscii(value, length, "commit:")) {
    field = &job->CancelAtCommit;
    skip = 7;
  } else {
    return;
  }
  DWORD n = 0;
  for (DWORD i = skip; i < length && value[i] >= '0' && value[i] <= '9'; ++i)
    n = n * 10 + (value[i] - '0');
  *field = n;
}

void LogStart(SetupRun* run, LPCWSTR command_line) {
  SetupLog* log = &run->Log;
  LogLine(log, QMB_W("command line: "), command_line);
  LogLine(log, QMB_W("setup: "), run->Args.Setup);
  if (run->Args.Silent) LogLine(log, QMB_W("switch: /S"));
  if (run->Args.Verify) LogLine(log, QMB_W("switch: /VERIFY"));
  if (run->Args.LogPath) LogLine(log, QMB_W("switch: /LOG="), run->Args.LogPath);
  if (run->Args.Folder) LogLine(log, QMB_W("switch: /D="), run->Args.Folder);
  LogNumber(log, QMB_W("passed on: "), run->Args.PassedCount, QMB_W(" arguments"));
  if (run->Args.PassedCount) LogLine(log, QMB_W("  "), run->Args.Passed);
}

void LogInfo(SetupRun* run) {
  const PayloadInfo* info = run->Info;
  SetupLog* log = &run->Log;
  LogLine(log, QMB_W("product: "), info->ProductName, QMB_W(" "), info->ProductVersion);
  LogNumber(log, QMB_W("files: "), info->FileCount);
  LogNumber(log, QMB_W("folders: "), info->FolderCount);
  LogNumber(log, QMB_W("bytes: "), info->DataBytes);
  if (info->RunProgram[0]) LogLine(log, QMB_W("program: "), info->RunProgram);
}

// "<folder>\<program>" <arguments> <passed on>, run in the folder.
DWORD RunProgram(SetupRun* run, DWORD* exit_code) {
  const PayloadInfo* info = run->Info;
  Text program = {};
  TextAppend(&program, run->Folder);
  if (program.Length && program.Chars[program.Length - 1] != '\\') TextAppendChar(&program, '\\');
  TextAppend(&program, info->RunProgram);
  Text command = {};
  TextAppendChar(&command, '"');
  TextAppend(&command, TextChars(&program));
  TextAppendChar(&command, '"');
  if (info->RunArguments[0]) {
    TextAppendChar(&command, ' ');
    TextAppend(&command, info->RunArguments);
  }
  if (run->Args.Passed[0]) {
    TextAppendChar(&command, ' ');
    TextAppend(&command, run->Args.Passed);
  }
  DWORD error = 0;
  if (program.Failed || command.Failed) error = ERROR_NOT_ENOUGH_MEMORY;
  LogLine(&run->Log, QMB_W("run: "), TextChars(&command));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // A current folder must be shorter than MAX_PATH: a deeper one leaves the engine's own.
  LPCWSTR folder = lstrlenW(run->Folder) < MAX_PATH - 1 ? run->Folder : nullptr;
  if (error == 0 && !CreateProcessW(program.Chars, command.Chars, nullptr, nullptr, FALSE, 0,
                                    nullptr, folder, &startup, &process))
    error = GetLastError();
  TextFree(&program);
  TextFree(&command);
  if (error) return error;
  CloseHandle(process.hThread);
  if (info->RunFlags & PAYLOAD_RUN_NO_WAIT) {
    *exit_code = 0;
  } else {
    WaitForSingleObject(process.hProcess, INFINITE);
    if (!GetExitCodeProcess(process.hProcess, exit_code)) error = GetLastError();
    LogNumber(&run->Log, QMB_W("program exit code: "), *exit_code);
  }
  CloseHandle(process.hProcess);
  return error;
}

DWORD Main(SetupRun* run, LPCWSTR command_line) {
  DWORD error = ParseSetupArgs(command_line, &run->Args);
  if (error) return error;
  error = LogOpen(&run->Log, run->Args.LogPath);
  if (error) return error;
  LogStart(run, command_line);
  // The window's libraries first, before any file of the setup is read: what they are is decided
  // by the system directory alone.
  if (!run->Args.Silent && !run->Args.Verify) {
    error = LoadWindowLibraries();
    if (error) return error;
  }
  if (run->Args.Setup == nullptr) return ERROR_INVALID_PARAMETER;
  error = PayloadOpen(run->Args.Setup, &run->Source);
  if (error == 0) error = PayloadGetInfo(run->Source, &run->Info);
  if (error) return error;
  LogInfo(run);
  if (run->Args.Verify) return PayloadVerify(run->Source);

  // The folder: /D=, else the package's default, else the product's name under Program Files.
  Text folder = {};
  if (run->Args.Folder) {
    TextAppend(&folder, run->Args.Folder);
  } else if (run->Info->InstallDir[0]) {
    TextAppend(&folder, run->Info->InstallDir);
  } else {
    TextAppend(&folder, QMB_W("%ProgramFiles%\\"));
    TextAppend(&folder, run->Info->ProductName[0] ? run->Info->ProductName : QMB_W("Setup"));
  }
  if (folder.Failed) return ERROR_NOT_ENOUGH_MEMORY;
  run->Folder = ResolveFolder(folder.Chars, &error);
  TextFree(&folder);
  if (run->Folder == nullptr) return error;
  ReadTestControl(&run->Job);
  if (!run->Args.Silent) return RunWindow(run);
  return InstallAndRun(run);
}

}  // namespace

WCHAR* ResolveFolder(LPCWSTR folder, DWORD* error) {
  DWORD size = ExpandEnvironmentStringsW(folder, nullptr, 0);
  WCHAR* expanded = size ? static_cast<WCHAR*>(MemAlloc(size * sizeof(WCHAR))) : nullptr;
  if (expanded == nullptr || ExpandEnvironmentStringsW(folder, expanded, size) == 0) {
    *error = size ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
    MemFree(expanded);
    return nullptr;
  }
  // Trailing blanks of an edit box are no part of a name.
  for (DWORD n = static_cast<DWORD>(lstrlenW(expanded)); n && expanded[n - 1] == ' '; --n)
    expanded[n - 1] = 0;
  WCHAR* full = nullptr;
  *error = ERROR_INVALID_NAME;
  if (expanded[0] != 0) {
    size = GetFullPathNameW(expanded, 0, nullptr, nullptr);
    full = size ? static_cast<WCHAR*>(MemAlloc((size + 1) * sizeof(WCHAR))) : nullptr;
    if (full == nullptr) {
      *error = size ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
    } else if (GetFullPathNameW(expanded, size + 1, full, nullptr) == 0) {
      *error = GetLastError();
      MemFree(full);
      full = nullptr;
    }
  }
  MemFree(expanded);
  return full;
}

DWORD InstallAndRun(SetupRun* run) {
  InstallJob* job = &run->Job;
  job->Source = run->Source;
  job->Info = run->Info;
  job->Target = run->Folder;
  job->Log = &run->Log;
  LogLine(&run->Log, QMB_W("target: "), run->Folder);
  DWORD error = Install(job);
  if (error == ERROR_DISK_FULL) {
    Text message = {};
    DescribeFailure(run, error, &message);
    LogLine(&run->Log, TextChars(&message));
    TextFree(&message);
  }
  LogNumber(&run->Log, QMB_W("install result: "), error);
  if (error || run->Info->RunProgram[0] == 0) return error;
  return RunInstalledProgram(run);
}

DWORD RunInstalledProgram(SetupRun* run) {
  DWORD exit_code = 0;
  const DWORD error = RunProgram(run, &exit_code);
  if (error) LogNumber(&run->Log, QMB_W("program failed to start: error "), error);
  return error ? error : exit_code;
}

void DescribeFailure(const SetupRun* run, DWORD error, Text* out) {
  if (error == ERROR_CANCELLED) {
    TextAppend(out, SetupText(TEXT_CANCELLED));
    return;
  }
  TextAppend(out, SetupText(TEXT_FAILED));
  TextAppendChar(out, '\n');
  switch (error) {
    case ERROR_INVALID_DATA:
      TextAppend(out, SetupText(TEXT_DAMAGED));
      break;
    case ERROR_DISK_FULL:
      TextAppend(out, SetupText(TEXT_DISK_FULL));
      TextAppendChar(out, ' ');
      TextAppend(out, run->Folder);
      TextAppend(out, QMB_W(": "));
      TextAppendDecimal(out, (run->Job.Needed + 1023) / 1024);
      TextAppend(out, QMB_W(" KiB "));
      TextAppend(out, SetupText(TEXT_NEEDED));
      TextAppend(out, QMB_W(", "));
      TextAppendDecimal(out, run->Job.Free / 1024);
      TextAppend(out, QMB_W(" KiB "));
      TextAppend(out, SetupText(TEXT_FREE));
      TextAppendChar(out, '.');
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      TextAppend(out, SetupText(TEXT_IN_USE));
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      TextAppend(out, SetupText(TEXT_DENIED));
      break;
    case ERROR_INVALID_NAME:
      TextAppend(out, SetupText(TEXT_BAD_NAME));
      break;
    default:
      break;
  }
  TextAppendChar(out, '\n');
  TextAppend(out, SetupText(TEXT_ERROR_CODE));
  TextAppendChar(out, ' ');
  TextAppendDecimal(out, error);
  TextAppendChar(out, '.');
}

// The library's entry point: no C runtime to start.
extern "C" BOOL WINAPI QmbSetupEntry(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// The engine's one export.
extern "C" DWORD WINAPI QmbMainW(LPCWSTR command_line, DWORD reserved) {
  (void)reserved;
  SetupRun run = {};
  run.Log.File = INVALID_HANDLE_VALUE;
  const DWORD result = Main(&run, command_line);
  LogNumber(&run.Log, QMB_W("result: "), result);
  LogClose(&run.Log);
  if (run.Source) PayloadClose(run.Source);
  MemFree(run.Folder);
  FreeSetupArgs(&run.Args);
  return result;
}
