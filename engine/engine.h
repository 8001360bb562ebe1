// The reference engine QMB.DLL: the pieces of its one call, QmbMainW, shared by its source files.
// It lives outside the launcher core; it is a Windows library only.
#pragma once
#include "base/base.h"

// Reads the environment variable `name` into a new MemAlloc block (the caller frees it with
// MemFree); null when it is not set.
WCHAR* EngineSetting(LPCWSTR name);

// Writes `size` bytes to a new file at `path` (replacing an old one). Returns 0 or the Win32 error.
DWORD EngineWriteFile(LPCWSTR path, const void* bytes, DWORD size);

// The path in the last `/d:"..."` argument of `command_line`, as a new MemAlloc block, or null when
// there is none.
WCHAR* EngineExecutablePath(LPCWSTR command_line);

// Lists (when `list_path` is not null) and extracts (when `extract_dir` is not null) the entries of
// the `.qmbarch` container of the executable at `executable`. Returns 0 or the first Win32 error.
DWORD EnginePayload(LPCWSTR executable, LPCWSTR list_path, LPCWSTR extract_dir);
