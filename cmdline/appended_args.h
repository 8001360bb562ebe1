// The argument block appended to the end of the executable file: "<|text|>" in 8-bit form
// (UTF-8 when EF BB BF stands right before the opening marker, else the ANSI code page) or in
// UTF-16LE form. Part of the engine command line (cmdline/).
#pragma once
#include "base/base.h"

// Scans the window [start, end) for a block that ends exactly at `end`. The 8-bit form is tried
// first (the last two bytes are 7C 3E), the UTF-16 form only when it does not apply (the last
// four bytes are 7C 00 3E 00); the nearest opening marker before the closing marker starts the
// text, and the window's first byte is never examined. Returns the text as a new MemAlloc string
// that the caller releases with MemFree: 8-bit text converted with MultiByteToWideChar (an empty
// string when the conversion yields nothing), UTF-16 units copied unchanged, NUL units included,
// with a terminator behind them. Returns null (none) when the window ends in neither closing
// marker, has no opening marker before it, the text would be longer than 0x3FFFFFFF bytes, or
// the result block cannot be had. Reads nothing outside the window.
WCHAR* ScanAppendedBlock(const BYTE* start, const BYTE* end);

// Maps the tail window of the file `module_path` (the last 65,536 + (size mod 65,536) bytes,
// starting at a multiple of 65,536) and scans it with ScanAppendedBlock. Returns the block's text
// as a new MemAlloc string that the caller releases with MemFree, or null (none) when the file
// cannot be opened, is shorter than 65,536 bytes, the window cannot be mapped, or it holds no
// block. None is never reported. The file, the mapping and the view are released before return.
WCHAR* GetAppendedArguments(LPCWSTR module_path);
