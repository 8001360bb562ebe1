// The PE image checksum over bytes in memory.
#include "pack/pe_checksum.h"

#include <cstdio>

#include "pack/pe_image.h"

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

uint32_t ComputePeChecksum(const std::vector<uint8_t>& file, size_t checksum_offset) {
  const size_t size = file.size();
  if (checksum_offset > size || size - checksum_offset < 4) return 0;
  // The four bytes of the CheckSum field count as zero, wherever the field lies.
  PeChecksumSum sum;
  sum.Add(0, file.data(), checksum_offset);
  sum.Add(checksum_offset + 4, file.data() + checksum_offset + 4, size - checksum_offset - 4);
  return sum.Finish(size);
}

std::string VerifyPeChecksum(const std::vector<uint8_t>& file) {
  PeImage image;
  const std::string error = ParsePe(file, &image);
  if (!error.empty()) return error;
  const uint32_t computed = ComputePeChecksum(file, image.checksum_offset);
  if (computed == image.checksum) return "";
  char text[96];
  std::snprintf(text, sizeof text, "PE checksum is 0x%08X, should be 0x%08X",
                static_cast<unsigned>(image.checksum), static_cast<unsigned>(computed));
  return text;
}

std::string UpdatePeChecksum(std::vector<uint8_t>* file) {
  PeImage image;
  const std::string error = ParsePe(*file, &image);
  if (!error.empty()) return error;
  const uint32_t sum = ComputePeChecksum(*file, image.checksum_offset);
  for (int k = 0; k < 4; ++k)
    (*file)[image.checksum_offset + k] = static_cast<uint8_t>(sum >> (8 * k));
  return "";
}

}  // namespace qmb::pack
