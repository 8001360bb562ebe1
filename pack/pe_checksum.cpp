// The PE image checksum over bytes in memory.
#include "pack/pe_checksum.h"

#include <cstdio>

#include "pack/pe_image.h"

namespace qmb::pack {

uint32_t ComputePeChecksum(const std::vector<uint8_t>& file, size_t checksum_offset) {
  const size_t size = file.size();
  if (checksum_offset > size || size - checksum_offset < 4) return 0;
  uint32_t sum = 0;
  for (size_t i = 0; i < size; i += 2) {
    // The four bytes of the CheckSum field count as zero, wherever the field lies (the unsigned
    // differences wrap for bytes in front of it).
    const uint32_t low = i - checksum_offset < 4 ? 0 : file[i];
    const uint32_t high = i + 1 >= size || i + 1 - checksum_offset < 4 ? 0 : file[i + 1];
    sum += low | (high << 8);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return sum + static_cast<uint32_t>(size);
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
  for (int k = 0; k < 4; ++k) (*file)[image.checksum_offset + k] = static_cast<uint8_t>(sum >> (8 * k));
  return "";
}

}  // namespace qmb::pack
