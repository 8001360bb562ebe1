// GUIDs of a setup executable (its PackageId and ProductCode): parsed from text, formatted as the
// braced text of the version resource, and drawn at random. Part of the packaging library
// (pack/); plain values, nothing allocated beyond the returned strings.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace qmb::pack {

// A GUID in the Windows memory layout: Data1 (32-bit), Data2 and Data3 (16-bit), each
// little-endian, then the 8 bytes of Data4 in order. This is how a container's PackageId holds it.
using Guid = std::array<uint8_t, 16>;

// Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" with or without the braces, hexadecimal digits in
// either case. Returns an empty string on success, else what is wrong with the text.
std::string ParseGuid(const std::string& text, Guid* guid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: 38 characters.
std::string FormatGuid(const Guid& guid);

// A random GUID of version 4 (RFC 4122 variant), from the system's random source.
Guid RandomGuid();

}  // namespace qmb::pack
