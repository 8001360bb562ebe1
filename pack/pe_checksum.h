// The PE image checksum (the optional header's CheckSum): computing it over a file held in memory,
// checking the stored value and writing a fresh one. Part of the packaging library (pack/).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qmb::pack {

// The checksum that Windows' image loader and CheckSumMappedFile compute: the file is summed as
// little-endian 16-bit words (an odd last byte counts as a word with a zero high byte) with the
// carry folded back into the low 16 bits after every addition, the four bytes of the CheckSum
// field at `checksum_offset` counted as zero, and the file length added at the end.
// `checksum_offset` + 4 must not exceed the file's length; the result is 0 when it does.
uint32_t ComputePeChecksum(const std::vector<uint8_t>& file, size_t checksum_offset);

// Parses the file as a 32-bit PE and compares its stored CheckSum with the computed one.
// Returns an empty string when they agree, else what is wrong (not a PE file, or both values).
std::string VerifyPeChecksum(const std::vector<uint8_t>& file);

// Parses the file as a 32-bit PE and stores the computed checksum in its CheckSum field.
// Returns an empty string on success; the file is unchanged on failure.
std::string UpdatePeChecksum(std::vector<uint8_t>* file);

}  // namespace qmb::pack
