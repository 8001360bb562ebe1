// The PE image checksum (the optional header's CheckSum), summed over a file that is written or
// read in pieces. Part of the packaging library (pack/).
#pragma once
#include <cstddef>
#include <cstdint>

namespace qmb::pack {

// The checksum of container/pe_checksum.h over a file that is written or read in pieces, too large
// to hold in memory: pieces may come in any order, each with its file offset; every byte of the
// file must come exactly once (zero bytes may be left out), and the bytes of the CheckSum field
// must be left out or given as zero.
class PeChecksumSum {
 public:
  // Adds `size` bytes that stand at file offset `offset`.
  void Add(uint64_t offset, const uint8_t* data, size_t size);
  // The checksum of a file of `file_size` bytes whose bytes were all added.
  uint32_t Finish(uint64_t file_size) const;

 private:
  uint64_t total_ = 0;  // the words added, not yet folded (room for files up to 2^47 bytes)
};

}  // namespace qmb::pack
