// Little-endian fields in byte vectors: the one set of readers and writers that the packaging
// library's PE, resource and container code use. The Get forms check the bounds and return false
// when the field does not fit; Le16/Le32 and Put16/Put32 expect a caller that checked with Fits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmb::pack {

// True when `count` bytes from `at` lie inside `b` (no overflow for any `at`).
inline bool Fits(const std::vector<uint8_t>& b, size_t at, size_t count) {
  return at <= b.size() && b.size() - at >= count;
}

inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

template <typename T>
bool Get16(const std::vector<uint8_t>& b, size_t at, T* v) {
  if (!Fits(b, at, 2)) return false;
  *v = Le16(b, at);
  return true;
}

template <typename T>
bool Get32(const std::vector<uint8_t>& b, size_t at, T* v) {
  if (!Fits(b, at, 4)) return false;
  *v = Le32(b, at);
  return true;
}

inline void Put16(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*b)[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

}  // namespace qmb::pack
