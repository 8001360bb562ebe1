// UTF-8 to UTF-16 for the payload library: the manifest's texts and paths become the wide strings
// that the Win32 calls take. Freestanding; strict: overlong forms, surrogates encoded in UTF-8 and
// values above U+10FFFF are refused, as is a sequence cut short.
#pragma once
#include "base/base.h"

constexpr DWORD PAYLOAD_UTF_SLASHES = 0x1;  // '/' becomes '\' (a manifest path as Windows takes it)

// Converts `length` bytes of UTF-8 at `utf8` to UTF-16 and stores the number of units in
// `*units` (no terminator counted). With `out` null only counts; else writes at most `capacity`
// units and a terminating zero after them, so `capacity` must exceed the units by one. Results:
//   0    converted (or counted);
//   13   ERROR_INVALID_DATA: not UTF-8, or a NUL inside (nothing beyond *units is meaningful);
//   122  ERROR_INSUFFICIENT_BUFFER: `out` holds fewer than *units + 1 units (*units is the
//        count needed; `out` is left holding a terminated prefix);
//   87   ERROR_INVALID_PARAMETER: null `units`, or null `utf8` with a non-zero length.
DWORD PayloadUtf8ToUtf16(const BYTE* utf8, DWORD length, DWORD flags, WCHAR* out, DWORD capacity,
                         DWORD* units);

// TRUE when the `length` bytes at `utf8` are UTF-8 without a NUL (the rules above).
BOOL PayloadIsUtf8(const BYTE* utf8, DWORD length);
