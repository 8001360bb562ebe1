// The PE image checksum (the optional header's CheckSum) as sums of pieces: the file is summed as
// little-endian 16-bit words (an odd last byte counts as a word with a zero high byte) with the
// carry folded back into the low 16 bits after every addition, the four bytes of the CheckSum
// field counted as zero, and the file length added at the end, as Windows' image loader and
// CheckSumMappedFile compute it. The launcher checks the engine it wrote with it, the packaging
// tool sets the checksum of the setup executables it writes. Needs nothing but <stdint.h>.
//
// The sum of 16-bit words does not depend on the order of the words, so pieces may be summed in
// any order, each with its file offset, and their sums added: every byte of the file must be
// summed exactly once (zero bytes may be left out), and the bytes of the CheckSum field left out
// or given as zero.
#pragma once
#include <stddef.h>
#include <stdint.h>

// The sum of the words of `size` bytes that stand at file offset `offset` (unfolded; 2^47 bytes
// fit before it overflows).
inline uint64_t PeWordSum(uint64_t offset, const uint8_t* data, size_t size) {
  size_t i = 0;
  uint64_t sum = 0;
  if (size > 0 && (offset & 1) != 0) sum += static_cast<uint64_t>(data[i++]) << 8;
  for (; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] | (data[i + 1] << 8));
  if (i < size) sum += data[i];  // a last byte at an even offset is the low byte of its word
  return sum;
}

// The checksum of a file of `file_size` bytes whose words add up to `total`. Adding word by word
// with the carry folded back after every addition ends where folding the whole total does.
inline uint32_t PeChecksumFinish(uint64_t total, uint64_t file_size) {
  while ((total >> 16) != 0) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<uint32_t>(total) + static_cast<uint32_t>(file_size);
}

// The CheckSum field's distance from the "PE\0\0" signature: the 4 bytes of the signature, the
// 20-byte file header, then 64 bytes into the optional header.
constexpr uint32_t PE_CHECKSUM_FIELD_OFFSET = 0x58;
