// The two bounded wide-string copies that join the pieces of the engine command line. Both write
// a terminator where they stop, also when they copy nothing, and return its position, so pieces
// are joined by chained calls that each write over the previous terminator. Positions compare as
// unsigned addresses. Nothing is allocated.
#pragma once
#include "base/base.h"

// Copies `source` character by character to `dest` until the source's NUL or until the
// destination position reaches `limit` (the NUL is tested first), then writes a NUL there.
// `limit` is the position of the last character the destination may hold, so the terminator
// lands there at the latest. Returns the terminator's position. `dest` must not lie past `limit`.
WCHAR* StrCopyBounded(WCHAR* dest, LPCWSTR source, WCHAR* limit);

// The same for the characters from `start` up to, not including, `end` (the end is tested first,
// then the limit); a NUL inside the range is copied like any other character.
WCHAR* StrCopyRange(WCHAR* dest, LPCWSTR start, LPCWSTR end, WCHAR* limit);
