// launchtimer.exe: times programs from inside Wine. For each line of a list file it starts the
// line as a command line with CreateProcessW, waits for the process to end and prints the time
// from just before CreateProcessW to the end of the wait, so that the cost of starting Wine for
// the timer itself is not in the figure (starting a Windows process inside Wine is).
//
//   launchtimer.exe LIST    LIST: a UTF-8 file, one command line a line (blank lines skipped).
//                           Prints "<microseconds> <exit code>" per command, in the list's order,
//                           exit code in decimal (the full 32-bit value). Exits 0 when every
//                           command ran to its end, 2 when the list cannot be read, a command
//                           cannot be started (then "- error N") or runs longer than 120 s
//                           ("- timeout"; it is terminated).
#include <windows.h>

#include "support/command_tail.h"

namespace {

constexpr DWORD kChildTimeoutMs = 120000;

void Print(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(lstrlenA(text)), &written,
            nullptr);
}

// The whole file as UTF-16 with a terminator, in a block of the process heap; null on failure.
wchar_t* ReadList(const wchar_t* path) {
  HANDLE file =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const DWORD size = GetFileSize(file, nullptr);
  char* bytes = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size + 1));
  DWORD got = 0;
  const bool read = bytes != nullptr && size != INVALID_FILE_SIZE &&
                    ReadFile(file, bytes, size, &got, nullptr) && got == size;
  CloseHandle(file);
  if (!read) return nullptr;
  const int chars = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), nullptr, 0);
  wchar_t* text =
      static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, (chars + 1) * sizeof(wchar_t)));
  if (text == nullptr) return nullptr;
  MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), text, chars);
  text[chars] = 0;
  HeapFree(GetProcessHeap(), 0, bytes);
  return text;
}

// Runs one command line (written into by CreateProcessW, as it may) and prints its line.
bool Time(wchar_t* command_line, const LARGE_INTEGER& frequency) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  char text[64];
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    wsprintfA(text, "- error %lu\n", GetLastError());
    Print(text);
    return false;
  }
  const DWORD waited = WaitForSingleObject(process.hProcess, kChildTimeoutMs);
  QueryPerformanceCounter(&end);
  bool ok = true;
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    Print("- timeout\n");
    ok = false;
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    const LONGLONG ticks = end.QuadPart - start.QuadPart;
    const LONGLONG micro = ticks / frequency.QuadPart * 1000000 +
                           ticks % frequency.QuadPart * 1000000 / frequency.QuadPart;
    wsprintfA(text, "%lu %lu\n", static_cast<DWORD>(micro), code);
    Print(text);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ok;
}

}  // namespace

int main() {
  const wchar_t* path = CommandTail(GetCommandLineW());
  if (*path == 0) {
    Print("usage: launchtimer.exe LIST\n");
    return 2;
  }
  wchar_t* list = ReadList(path);
  if (list == nullptr) {
    Print("launchtimer: cannot read the list\n");
    return 2;
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  bool ok = true;
  for (wchar_t* line = list; *line;) {
    wchar_t* end = line;
    while (*end && *end != L'\n') ++end;
    const bool last = *end == 0;
    wchar_t* cut = end;
    if (cut > line && cut[-1] == L'\r') --cut;
    *cut = 0;
    if (cut > line && !Time(line, frequency)) ok = false;
    if (last) break;
    line = end + 1;
  }
  return ok ? 0 : 2;
}
