// Text for the setup engine: a growing wide string on the heap (paths, log lines, messages), the
// decimal form of a number and UTF-8 from UTF-16. No C runtime: MemAlloc and byte loops only.
// Part of installer/, built in both builds (the host tests use it).
#pragma once
#include "base/base.h"

// A wide string that grows on the heap. Zero-initialise it (Text t = {}); every append keeps a
// terminator behind the characters. An append that cannot get memory sets Failed and leaves the
// text as it was; later appends do nothing, so a chain of appends is checked once at its end.
// TextFree releases the block and leaves an empty text; it is safe twice.
struct Text {
  WCHAR* Chars;  // null until the first append; always terminated once not null
  DWORD Length;  // characters before the terminator
  DWORD Capacity;
  BOOL Failed;
};

void TextAppendRange(Text* text, const WCHAR* start, DWORD count);
void TextAppend(Text* text, LPCWSTR string);  // null appends nothing
void TextAppendChar(Text* text, WCHAR c);
void TextAppendDecimal(Text* text, ULONGLONG value);
void TextTruncate(Text* text, DWORD length);  // length <= Length
// The characters (a terminated string, "" for an empty text); null when an append failed.
LPCWSTR TextChars(const Text* text);
void TextFree(Text* text);

// A new MemAlloc copy of `count` characters from `start`, terminated; null without memory.
WCHAR* WideCopy(const WCHAR* start, DWORD count);

// Writes the UTF-8 form of `count` UTF-16 units at `text` to `out` (at least 3 * count bytes) and
// returns the bytes written. A lone surrogate becomes U+FFFD.
DWORD Utf8FromWide(const WCHAR* text, DWORD count, char* out);

// ASCII case-insensitive comparison of the first lstrlen(prefix) characters of `text` with
// `prefix` (an ASCII string): TRUE when `text` starts with it.
BOOL StartsWithAscii(const WCHAR* text, DWORD length, const char* prefix);
