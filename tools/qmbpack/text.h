// Small text helpers of the qmbpack tool: paths for the reader's Win32 calls, numbers, ids and
// sizes as the tool prints them. Part of the qmbpack tool (tools/qmbpack/).
#pragma once
#include <cstdint>
#include <string>

#include "launcher/base.h"

namespace qmbpack {

// A UTF-8 path as the UTF-16 string that the reader's CreateFileW takes.
std::basic_string<WCHAR> WidePath(const std::string& utf8);

// UTF-16 text as UTF-8 for printing; a lone surrogate becomes U+FFFD.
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
