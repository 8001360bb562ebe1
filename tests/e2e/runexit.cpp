// runexit.exe: starts a command line, waits for the process and prints its exit code as the full
// unsigned 32-bit number in decimal and a line feed, so that tests driven from the host read exit
// codes bit for bit under Wine (whose own exit status keeps 8 bits).
//
//   runexit.exe [/env NAME=VALUE | /hold PATH]... COMMAND LINE...
//                                 runs COMMAND LINE (the rest of runexit's own command line, as
//                                 it stands) with inherited standard handles; exits 0 after
//                                 printing, 2 when the process cannot be started (the error on
//                                 standard error). Each /env sets a variable of the child's
//                                 environment first (VALUE up to the next blank, no quotes): Wine
//                                 takes TEMP and TMP from its prefix, never from the host, so a
//                                 test that wants a temporary folder of its own sets them here.
//                                 Each /hold PATH (up to the next blank) opens that file without
//                                 any sharing and keeps it open while the command runs: a file in
//                                 use by another process
//   runexit.exe /exit N           ends itself with exit code N (decimal, or 0x and hexadecimal,
//                                 optionally negative): a child with any code for tests
#include <windows.h>

#include "support/command_tail.h"

namespace {

void Print(DWORD handle_id, const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(handle_id), text, static_cast<DWORD>(lstrlenA(text)), &written, nullptr);
}

// Decimal digits of `v` behind `out`; returns the end.
char* Decimal(char* out, DWORD v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = digits[--n];
  return out;
}

bool ParseNumber(const wchar_t* text, DWORD* value) {
  const bool negative = *text == L'-';
  if (negative) ++text;
  DWORD base = 10;
  if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    text += 2;
  }
  if (*text == 0) return false;
  DWORD v = 0;
  for (; *text && *text != L' '; ++text) {
    DWORD digit;
    if (*text >= L'0' && *text <= L'9')
      digit = *text - L'0';
    else if (base == 16 && *text >= L'a' && *text <= L'f')
      digit = *text - L'a' + 10;
    else if (base == 16 && *text >= L'A' && *text <= L'F')
      digit = *text - L'A' + 10;
    else
      return false;
    v = v * base + digit;
  }
  *value = negative ? 0u - v : v;
  return true;
}

}  // namespace

int main() {
  const wchar_t* args = CommandTail(GetCommandLineW());
  if (args[0] == L'/' && args[1] == L'e' && args[2] == L'x' && args[3] == L'i' && args[4] == L't' &&
      args[5] == L' ') {
    DWORD code = 0;
    if (!ParseNumber(CommandTail(args), &code)) {
      Print(STD_ERROR_HANDLE, "runexit: /exit needs a number\n");
      return 2;
    }
    ExitProcess(code);
  }
  // /env NAME=VALUE and /hold PATH, as often as given.
  for (;;) {
    if (args[0] == L'/' && args[1] == L'h' && args[2] == L'o' && args[3] == L'l' &&
        args[4] == L'd' && args[5] == L' ') {
      const wchar_t* path = CommandTail(args);
      const wchar_t* end = path;
      while (*end && *end != L' ' && *end != L'\t') ++end;
      wchar_t held[1024];
      if (end == path || end - path >= 1024) return 2;
      lstrcpynW(held, path, static_cast<int>(end - path) + 1);
      if (CreateFileW(held, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
          INVALID_HANDLE_VALUE) {
        Print(STD_ERROR_HANDLE, "runexit: /hold cannot open the file\n");
        return 2;
      }
      args = end;
      while (*args == L' ' || *args == L'\t') ++args;
      continue;
    }
    if (!(args[0] == L'/' && args[1] == L'e' && args[2] == L'n' && args[3] == L'v' &&
          args[4] == L' '))
      break;
    const wchar_t* setting = CommandTail(args);
    const wchar_t* end = setting;
    while (*end && *end != L' ' && *end != L'\t') ++end;
    const wchar_t* equals = setting;
    while (equals < end && *equals != L'=') ++equals;
    if (equals == setting || equals == end) {
      Print(STD_ERROR_HANDLE, "runexit: /env needs NAME=VALUE\n");
      return 2;
    }
    wchar_t name[256], value[1024];
    if (equals - setting >= 256 || end - equals >= 1024) return 2;
    lstrcpynW(name, setting, static_cast<int>(equals - setting) + 1);
    lstrcpynW(value, equals + 1, static_cast<int>(end - equals));
    SetEnvironmentVariableW(name, value);
    args = end;
    while (*args == L' ' || *args == L'\t') ++args;
  }
  if (*args == 0) {
    Print(STD_ERROR_HANDLE,
          "usage: runexit.exe [/env NAME=VALUE]... COMMAND LINE...  |  runexit.exe /exit N\n");
    return 2;
  }
  // CreateProcessW may write into the command line, so it gets a copy.
  const int length = lstrlenW(args);
  wchar_t* line =
      static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(wchar_t)));
  if (line == nullptr) return 2;
  lstrcpyW(line, args);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    char text[64] = "runexit: cannot start the process: error ";
    *Decimal(text + lstrlenA(text), GetLastError()) = 0;
    Print(STD_ERROR_HANDLE, text);
    Print(STD_ERROR_HANDLE, "\n");
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  char text[16];
  char* end = Decimal(text, code);
  *end++ = '\n';
  *end = 0;
  Print(STD_OUTPUT_HANDLE, text);
  return 0;
}
