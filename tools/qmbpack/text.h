// Small text helpers of the qmbpack tool: paths for the reader's Win32 calls, file texts made safe
// to print, numbers, ids and sizes as the tool prints them. Part of the qmbpack tool
// (tools/qmbpack/).
#pragma once
#include <cstdint>
#include <string>

#include "base/base.h"

namespace qmbpack {

// A UTF-8 path as the UTF-16 string that the reader's CreateFileW takes; on Windows a path too
// long for the plain form goes in the \\?\ form.
std::basic_string<WCHAR> WidePath(const std::string& utf8);

// UTF-16 text as UTF-8; a lone surrogate becomes U+FFFD. For JSON, whose writer escapes.
std::string Utf8Text(const std::u16string& text);

// The length of the valid UTF-8 sequence at `at` of `text` (1 to 4; overlong forms, surrogates
// and code points beyond U+10FFFF are not valid) and its code point, or 0 when there is none.
size_t Utf8Sequence(const std::string& text, size_t at, uint32_t* code_point);

// Text taken from a file, made safe for a terminal: control characters (C0, DEL and C1) become
// \xHH (C0, DEL) or \u00HH (C1), bytes that are not UTF-8 become \xHH, the rest is kept. No
// byte of a file reaches the terminal as a control sequence.
std::string TerminalText(const std::string& text);

// UTF-16 text taken from a file, as UTF-8 made safe for a terminal (Utf8Text, then TerminalText).
std::string PrintableUtf8(const std::u16string& text);

// 16 upper-case hexadecimal digits, high word first.
std::string IdText(uint64_t id);

// "0x" and 8 upper-case hexadecimal digits.
std::string Hex32(uint32_t value);

// A byte count for people: "1.5 MiB", "512 bytes".
std::string SizeText(uint64_t bytes);

// Reads a size: a number, optionally followed by B, K, KiB, M, MiB, G or GiB (powers of 1024).
// False for anything else and for sizes beyond 64 bits.
bool ParseSize(const std::string& text, uint64_t* bytes);

}  // namespace qmbpack
