// The PE image checksum, piece by piece.
#include "pack/pe_checksum.h"

namespace qmb::pack {

void PeChecksumSum::Add(uint64_t offset, const uint8_t* data, size_t size) {
  size_t i = 0;
  if (size > 0 && (offset & 1) != 0) total_ += static_cast<uint64_t>(data[i++]) << 8;
  uint64_t sum = 0;
  for (; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] | (data[i + 1] << 8));
  if (i < size) sum += data[i];  // a last byte at an even offset is the low byte of its word
  total_ += sum;
}

uint32_t PeChecksumSum::Finish(uint64_t file_size) const {
  // Adding word by word with the carry folded back after every addition ends in the total modulo
  // 0xFFFF, taken in 1..0xFFFF unless every word was zero.
  const uint32_t folded = total_ == 0 ? 0 : static_cast<uint32_t>((total_ - 1) % 0xFFFF + 1);
  return folded + static_cast<uint32_t>(file_size);
}

}  // namespace qmb::pack
