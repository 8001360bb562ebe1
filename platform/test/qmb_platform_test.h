// Test controls of the host Win32 layer: scripted failures and short counts per call, a log of
// calls, and counts of open handles and live heap blocks. Host build only; a test that uses them
// does not build for Windows. They exist only in the library qmb_platform_test: a program that
// links the layer alone (qmbpack, the benchmarks) has no call log and no scripted failure.
//
// Call names are the rows of the layer's one table of calls (platform/src/calls.h, which says how
// to add one): a name that is not a row is refused with std::invalid_argument, so that a misspelt
// name fails the test instead of never firing.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace qmbtest {

// Forgets every scripted fault and limit, the call log and the call counters. Open handles, heap
// blocks and kept file attributes are left alone.
void PlatformReset();

// The `nth` call (counting from 1 after the last PlatformReset) of `function` fails with `error`,
// and so do the `times` - 1 calls after it. `function` is the Win32 name of a fallible row of the
// table, such as "ReadFile"; "*" counts every fallible call of the layer, whatever its name (a
// fault sweep). Any other name throws std::invalid_argument.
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
// Calls of that name since the last reset; a name that is not a row of the table throws
// std::invalid_argument.
unsigned CallCount(const char* function);

// What is still held: handles not closed, heap blocks not freed.
size_t OpenHandleCount();
size_t HeapBlockCount();

// The host's errno as a Win32 error number (one table for the whole layer).
DWORD Win32ErrorFromErrno(int error_number);

// UTF-16 to UTF-8 and back, as the layer converts paths.
std::string Utf8FromWide(const WCHAR* text);
std::u16string WideFromUtf8(const std::string& text);

}  // namespace qmbtest
