// The `Arguments` string of the executable's version resource, read through version.dll from
// the system directory. Part of the engine command line (cmdline/).
#pragma once
#include "base/base.h"

// Reads the string "Arguments" of the first translation's string table in the version resource
// of the file `module_path` and returns it as a new MemAlloc string that the caller releases with
// MemFree: the value up to its first NUL and at most (reported length - 1) characters. Returns
// null (none) when the system directory is 260 characters or longer, version.dll cannot be
// loaded or lacks one of its three functions, the file has no version information, the
// translation table is missing or shorter than 4 bytes, the string table of its first entry or
// the value is missing or empty, or a heap block cannot be had. None is never reported. The
// version information block and version.dll are released before the call returns.
WCHAR* GetVersionArguments(LPCWSTR module_path);
