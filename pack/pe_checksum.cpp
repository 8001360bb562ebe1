// The PE image checksum, piece by piece.
#include "pack/pe_checksum.h"

#include "container/pe_checksum.h"

namespace qmb::pack {

void PeChecksumSum::Add(uint64_t offset, const uint8_t* data, size_t size) {
  total_ += PeWordSum(offset, data, size);
}

uint32_t PeChecksumSum::Finish(uint64_t file_size) const {
  return PeChecksumFinish(total_, file_size);
}

}  // namespace qmb::pack
