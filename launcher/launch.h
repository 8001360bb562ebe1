// The launch sequence: LauncherMain, the executable's entry point, and the pieces it is made of,
// exposed for tests: the fatal report, the byte compare, the own-image section search and the
// temporary file name. One thread, one straight run from entry to ExitProcess.
#pragma once
#include "base/base.h"

// Process exit codes of the launcher's own failures; otherwise the engine's result is the code.
constexpr DWORD kExitEngineFailed = 249;   // extraction, load or entry point failed
constexpr DWORD kExitWrongSystem = 253;    // GetModuleFileNameW not implemented
constexpr DWORD kExitBadImage = 254;       // no MZ/PE signature, or no usable stub section
constexpr DWORD kExitSystemFailure = 255;  // a system call the run depends on failed

constexpr DWORD kModulePathChars = 260;
constexpr DWORD kTempPathChars = 520;
constexpr DWORD kDeleteAttempts = 10;
constexpr DWORD kDeletePauseMs = 500;
// FreeLibrary is called at most this often: a library that pinned itself makes every call
// succeed, and 65,536 is the width of the older loaders' reference count.
constexpr DWORD kMaxLibraryReleases = 65536;

// The entry point: takes no arguments and never returns; every path ends in ExitProcess.
extern "C" void WINAPI LauncherMain(void);

// Formats `format` (wsprintf syntax, ANSI, one line feed at the end) with wvsprintfA into the one
// static 1,032-byte message buffer (at most 1,024 bytes are written), sends it to the debugger
// output and shows it in a message box captioned "Loader". Uses no heap memory.
void ReportFatal(const char* format, ...);

// Compares `count` bytes as unsigned values: 0 when equal (or when both are the same address),
// -1 when `first` is null, +1 when only `second` is null, else first byte minus second byte at the
// first difference. A NUL byte does not end the comparison.
int MemCompare(const void* first, const void* second, DWORD count);

enum StubSearch {
  kStubFound,        // *offset holds the PointerToRawData of the first ".qmbstub" section
  kStubNoSignature,  // "MZ" or "PE\0\0" missing
  kStubNoSection,    // no ".qmbstub", or the first one has PointerToRawData 0
};

// Examines the headers of an executable image (or the first bytes of its file): `size` is how
// many bytes at `image` may be read; a header or section table that would reach past it counts
// as a missing signature or a missing section.
StubSearch FindStubSection(const BYTE* image, DWORD size, DWORD* offset);

// The number in the temporary file name: the complement of the XOR of the five words.
DWORD NameNumber(DWORD process_id, const FILETIME& now, DWORD thread_id, DWORD tick_count);
