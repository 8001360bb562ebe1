// The engine command line: the program token of the process command line, the version-resource
// arguments, the appended argument block and the remaining arguments, joined by single blanks.
#pragma once
#include "launcher/base.h"

// Returns a new MemAlloc block holding the composed command line, with at least `extra_room`
// characters free (zero) behind its terminator; the caller releases it with MemFree. Returns null
// when no block can be had.
WCHAR* BuildEngineCommandLine(LPCWSTR module_path, DWORD extra_room);
