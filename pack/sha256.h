// SHA-256 for the packaging tool: the payload library's implementation (payload/sha256.h, the
// one every reader of the manifest uses) behind a small C++ class. Part of the packaging library
// (pack/).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "payload/sha256.h"

namespace qmb::pack {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256() { PayloadSha256Init(&state_); }
  // Adds `size` bytes; any size, any number of times.
  void Update(const uint8_t* data, size_t size) { PayloadSha256Update(&state_, data, size); }
  // The digest of everything added; the object then starts afresh.
  Sha256Digest Final() {
    Sha256Digest digest{};
    PayloadSha256Final(&state_, digest.data());
    PayloadSha256Init(&state_);
    return digest;
  }

 private:
  PayloadSha256 state_;
};

inline Sha256Digest Sha256Of(const uint8_t* data, size_t size) {
  Sha256Digest digest{};
  PayloadSha256Of(data, size, digest.data());
  return digest;
}

}  // namespace qmb::pack
