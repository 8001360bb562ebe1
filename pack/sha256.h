// SHA-256 for the packaging tool: the payload library's implementation (the one every reader of
// the manifest uses) behind a small C++ class. Part of the packaging library (pack/).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace qmb::pack {

class Sha256 {
 public:
  Sha256();
  // Adds `size` bytes; any size, any number of times.
  void Update(const uint8_t* data, size_t size);
  // The digest of everything added; the object then starts afresh.
  std::array<uint8_t, 32> Final();

 private:
  alignas(8) uint8_t state_[128];  // the library's context
};

std::array<uint8_t, 32> Sha256Of(const uint8_t* data, size_t size);

}  // namespace qmb::pack
