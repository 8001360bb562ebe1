// The qmbpack program's operating-system layer on Windows: the UTF-16 command line split with
// CommandLineToArgvW and turned into UTF-8, consoles recognised by GetConsoleMode, and UTF-8
// output shown on a console through WriteConsoleW.
//
// The commands print UTF-8 with the C library's stdio. Where standard output or standard error is
// a console, Start points that stream's descriptor at a pipe; a thread reads the pipe, decodes
// the UTF-8 and writes it to the console as UTF-16 (the console would otherwise show the bytes in
// its own code page). It also carries out the one terminal control the progress line uses,
// ESC [ K (clear to the end of the line), which older consoles do not know. At exit the streams
// are flushed and closed and the thread is awaited, so nothing printed is lost.
#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>

#include "tools/qmbpack/os.h"

namespace qmbpack::os {
namespace {

bool g_console[3];  // by descriptor: 1 standard output, 2 standard error

struct Pump {
  HANDLE console = INVALID_HANDLE_VALUE;
  HANDLE pipe = INVALID_HANDLE_VALUE;  // the read end
  HANDLE thread = nullptr;
};
Pump g_pumps[3];

std::string Utf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], n, nullptr, nullptr);
  text.resize(static_cast<size_t>(n - 1));
  return text;
}

void ClearToEndOfLine(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return;
  const DWORD count = static_cast<DWORD>(info.dwSize.X - info.dwCursorPosition.X);
  DWORD written = 0;
  FillConsoleOutputCharacterW(console, L' ', count, info.dwCursorPosition, &written);
  FillConsoleOutputAttribute(console, info.wAttributes, count, info.dwCursorPosition, &written);
}

void WriteText(HANDLE console, const char* data, size_t size) {
  if (size == 0) return;
  std::wstring wide(size, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(size), &wide[0],
                                    static_cast<int>(size));
  DWORD written = 0;
  if (n > 0) WriteConsoleW(console, wide.data(), static_cast<DWORD>(n), &written, nullptr);
}

// The length of the longest prefix of `data` that does not end inside a UTF-8 sequence.
size_t WholeSequences(const char* data, size_t size) {
  size_t start = size;
  for (int back = 0; back < 4 && start > 0; ++back) {
    const unsigned char c = static_cast<unsigned char>(data[start - 1]);
    if ((c & 0xC0) != 0x80) {
      const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return size - (start - 1) >= need ? size : start - 1;
    }
    --start;
  }
  return size;
}

DWORD WINAPI RunPump(void* parameter) {
  Pump* pump = static_cast<Pump*>(parameter);
  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pump->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    size_t done = 0;
    for (;;) {
      const size_t escape = pending.find("\033[K", done);
      if (escape == std::string::npos) break;
      WriteText(pump->console, pending.data() + done, escape - done);
      ClearToEndOfLine(pump->console);
      done = escape + 3;
    }
    // Keep a possible start of an escape or of a UTF-8 sequence for the next read.
    size_t end = pending.size();
    const size_t esc = pending.find('\033', done);
    if (esc != std::string::npos && pending.size() - esc < 3) end = esc;
    end = done + WholeSequences(pending.data() + done, end - done);
    WriteText(pump->console, pending.data() + done, end - done);
    pending.erase(0, end);
  }
  WriteText(pump->console, pending.data(), pending.size());
  CloseHandle(pump->pipe);
  return 0;
}

void StartPump(int fd) {
  Pump& pump = g_pumps[fd];
  // A console handle of its own: _dup2 below closes the one the descriptor held, which is the
  // standard handle.
  pump.console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (pump.console == INVALID_HANDLE_VALUE) return;
  HANDLE write_end = INVALID_HANDLE_VALUE;
  if (!CreatePipe(&pump.pipe, &write_end, nullptr, 0)) return;
  const int pipe_fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_BINARY | _O_WRONLY);
  if (pipe_fd < 0 || _dup2(pipe_fd, fd) != 0) {
    if (pipe_fd >= 0)
      _close(pipe_fd);
    else
      CloseHandle(write_end);
    CloseHandle(pump.pipe);
    pump.pipe = INVALID_HANDLE_VALUE;
    return;
  }
  _close(pipe_fd);
  pump.thread = CreateThread(nullptr, 0, RunPump, &pump, 0, nullptr);
}

void StopPumps() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd = 1; fd <= 2; ++fd) {
    if (g_pumps[fd].thread == nullptr) continue;
    _close(fd);  // the pipe's only write end: the thread reads to its end and stops
    WaitForSingleObject(g_pumps[fd].thread, 5000);
    CloseHandle(g_pumps[fd].thread);
    g_pumps[fd].thread = nullptr;
  }
}

bool IsConsoleHandle(DWORD which) {
  DWORD mode = 0;
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

std::vector<std::string> Start(int argc, char** argv) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i]));
  LocalFree(wide);

  // Lines end in a line feed alone, as on Linux, to pipes and files alike.
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  g_console[1] = IsConsoleHandle(STD_OUTPUT_HANDLE);
  g_console[2] = IsConsoleHandle(STD_ERROR_HANDLE);
  if (g_console[1] || g_console[2]) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (g_console[1]) StartPump(1);
    if (g_console[2]) StartPump(2);
    std::atexit(StopPumps);
  }
  return arguments;
}

bool IsConsole(std::FILE* stream) {
  const int fd = _fileno(stream);
  return (fd == 1 || fd == 2) && g_console[fd];
}

std::string ExecutablePath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return "";
  path.resize(n);
  return Utf8(path.c_str());
}

const char* InstalledLauncher() { return "share/qmb/loader.exe"; }

}  // namespace qmbpack::os
