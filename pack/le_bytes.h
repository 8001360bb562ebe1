// Little-endian fields in byte vectors: the one set of readers and writers that the packaging
// library's PE, resource and certificate code use, over the format's own field readers and writers
// of container/format.h (the container code uses those on its layouts directly), so that each
// width is decoded in one place. The Get forms check the bounds and return false when the field
// does not fit; Le16/Le32 and Put16/Put32 expect a caller that checked with Fits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/format.h"

namespace qmb::pack {

// True when `count` bytes from `at` lie inside `b` (no overflow for any `at`).
inline bool Fits(const std::vector<uint8_t>& b, size_t at, size_t count) {
  return at <= b.size() && b.size() - at >= count;
}

inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return ReadLe32(b.data() + at); }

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

inline void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) { WriteLe32(b->data() + at, v); }

}  // namespace qmb::pack
