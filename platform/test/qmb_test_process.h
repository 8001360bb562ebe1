// Test controls of the host Win32 layer for the process calls of the launch sequence: the values
// of the process, thread, tick and time queries, the module path and image, the temporary
// directory, the captured debugger output and message boxes, and what ExitProcess does on its
// way out. Host build only.
//
// GetModuleFileNameW and GetTempPathW fail by script as every fallible call does
// (qmbtest::FailCall with their Win32 names). Sleep, OutputDebugStringA, MessageBoxA,
// GetModuleHandleW and ExitProcess appear in CallLog() with their main argument as the detail
// (Sleep: the milliseconds in decimal; ExitProcess: the exit code in decimal).
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace qmbtest {

// ---- process, thread and time ------------------------------------------------------------------
// Until set, each query gives the host's own value: getpid(), the thread's id, milliseconds of
// the monotonic clock (cut to 32 bits), the current time as a FILETIME.
void SetProcessId(DWORD id);
void SetThreadId(DWORD id);
void SetTickCount(DWORD ticks);
void SetSystemTime(const FILETIME& time);

// ---- module ------------------------------------------------------------------------------------
// GetModuleFileNameW(null, ...) reports this path; until set, the host executable's own path.
// A path that does not fit the buffer is cut to size - 1 characters and terminated, and the result
// is the buffer size with ERROR_INSUFFICIENT_BUFFER, as Windows XP and later do.
void SetModulePath(const std::u16string& path);

// GetModuleHandleW(null) returns the address of a buffer that holds these bytes followed by
// zeros, at least kModuleImageSize bytes in all. Until set, the buffer holds the first
// kModuleImageSize bytes of the file at the module path (zeros where the file is shorter or
// cannot be read), read again whenever the module path changed: a test that points the module
// path at a setup executable gets that executable's headers, as the launcher's own image has them.
// The address stays valid until the next SetModuleImage, SetModulePath or ResetProcessState.
constexpr size_t kModuleImageSize = 0x1000;
void SetModuleImage(const std::vector<uint8_t>& image);

// ---- temporary directory -----------------------------------------------------------------------
// GetTempPathW reports this text; until set, $TMPDIR (or /tmp) with a '/' at the end. As on
// Windows, a buffer that is too small receives nothing and the result is the size needed,
// terminator included.
void SetTempPath(const std::u16string& path);

// ---- what the process showed -------------------------------------------------------------------
// Everything sent to OutputDebugStringA since the last reset, joined.
std::string DebugOutput();

// Every MessageBoxA call since the last reset. MessageBoxA returns IDOK (1) at once.
struct MessageBoxRecord {
  std::string text;
  std::string caption;
  UINT style = 0;
};
std::vector<MessageBoxRecord> MessageBoxes();

// The sum of all Sleep durations since the last reset. Sleep never waits.
unsigned long long SleptMilliseconds();

// ---- ExitProcess -------------------------------------------------------------------------------
// ExitProcess(code) calls the hook (if any) with the code, writes the code as 4 little-endian
// bytes to the descriptor (if any; the exit status of a POSIX process keeps only the low 8 bits),
// flushes the C streams and ends the process with _exit(code): no destructors, no atexit handlers,
// as a Windows process that ends through ExitProcess runs none of the executable's.
using ExitHook = void (*)(UINT exit_code);
void SetExitHook(ExitHook hook);
void SetExitCodeDescriptor(int fd);

// Forgets every setting above and what was captured: back to the host's own values.
void ResetProcessState();

}  // namespace qmbtest
