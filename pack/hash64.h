// The 64-bit hash the packaging library derives fixed values from (folder entry ids, container
// marks): FNV-1a over bytes, then a finaliser that spreads every bit over the whole word. Part of
// the packaging library (pack/); the values are part of every setup executable built, so they
// never change.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qmb::pack {

constexpr uint64_t kFnvOffset = 0xCBF29CE484222325ull;
constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;  // the step between two drawn words

// `hash` with `size` more bytes folded in, FNV-1a.
inline uint64_t FnvAdd(uint64_t hash, const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
  return hash;
}

// The finaliser: every input bit reaches every output bit.
inline uint64_t Mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace qmb::pack
