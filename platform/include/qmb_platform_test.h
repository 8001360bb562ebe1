// Test controls of the host Win32 layer: scripted failures and short counts per call, a log of
// calls, and counts of open handles and live heap blocks. Host build only; a test that uses them
// does not build for Windows.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace qmbtest {

// Forgets every scripted fault and limit, the call log and the call counters. Open handles, heap
// blocks and kept file attributes are left alone.
void PlatformReset();

// The `nth` call (counting from 1 after the last PlatformReset) of `function` fails with `error`,
// and so do the `times` - 1 calls after it. `function` is a Win32 name such as "ReadFile";
// "*" counts every fallible call of the layer, whatever its name (a fault sweep).
void FailCall(const char* function, unsigned nth, DWORD error, unsigned times = 1);

// ReadFile delivers at most `bytes` bytes per call; kNoLimit lifts the limit.
// WriteFile writes at most `bytes` bytes per call; 0 makes every WriteFile write nothing (and
// succeed), kNoLimit lifts the limit.
constexpr DWORD kNoLimit = 0xFFFFFFFFu;
void LimitRead(DWORD bytes);
void LimitWrite(DWORD bytes);

// The log of calls since the last PlatformReset: the function name and one detail (a path, or the
// main numbers of the call), and whether it failed by script.
struct CallRecord {
  std::string function;
  std::string detail;
  bool injected = false;
};
void SetCallLogging(bool on);  // on by default; off for calls counted in the millions
const std::vector<CallRecord>& CallLog();
unsigned CallCount(const char* function);  // calls of that name since the last reset

// What is still held: handles not closed, heap blocks not freed.
size_t OpenHandleCount();
size_t HeapBlockCount();

// The host's errno as a Win32 error number (one table for the whole layer).
DWORD Win32ErrorFromErrno(int error_number);

// UTF-16 to UTF-8 and back, as the layer converts paths.
std::string Utf8FromWide(const WCHAR* text);
std::u16string WideFromUtf8(const std::string& text);

}  // namespace qmbtest
