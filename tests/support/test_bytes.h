// Deterministic data for the tests and benchmarks, by how it compresses: NoiseBytes does not
// compress at all, TextBytes compresses about as well as prose, CodeLikeBytes like source code (to
// about a fifth) and MixedBytes like a program: stretches of machine code between words. The same
// size and seed always give the same bytes. Header only; both builds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qmbtest {

// Marsaglia's xorshift32 (never zero once seeded with a non-zero state).
class Xorshift32 {
 public:
  explicit Xorshift32(uint32_t seed) : x_(seed ? seed : 1) {}
  uint32_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_;
  }

 private:
  uint32_t x_;
};

// `size` pseudo-random bytes from `seed`, which no compressor makes smaller.
inline std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  Xorshift32 random(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random.Next() >> 24);
  return bytes;
}

// `size` bytes of words and line ends drawn from a small vocabulary.
inline std::vector<uint8_t> TextBytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ",    "container ", "reader ", "decodes ", "entry ",
                                       "stream ", "of ",        "data ",   "and ",     "writes ",
                                       "it ",     "to ",        "a ",      "file ",    "\n"};
  Xorshift32 random(seed);
  std::vector<uint8_t> bytes;
  bytes.reserve(size + 16);
  while (bytes.size() < size) {
    const char* word = kWords[random.Next() % (sizeof kWords / sizeof kWords[0])];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
  }
  bytes.resize(size);
  return bytes;
}

// `size` bytes of C-like source text with now and then a number that does not repeat.
inline std::vector<uint8_t> CodeLikeBytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "int ",   "return ", "if (",    ") {\n", "}\n",
      "value",  "count",   " = ",     ";\n",   "for (i = 0; i < n; ++i)",
      "0x",     "42",      "buffer[", "]",     "static ",
      "const ", "struct ", "->",      "  "};
  std::vector<uint8_t> out;
  out.reserve(size);
  uint32_t x = seed | 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;  // a linear congruential step; its high bits pick the word
    const char* w = kWords[(x >> 16) % (sizeof kWords / sizeof kWords[0])];
    while (*w && out.size() < size) out.push_back(static_cast<uint8_t>(*w++));
    if ((x & 0xFF) == 7) {
      for (int i = 0; i < 6 && out.size() < size; ++i)
        out.push_back(static_cast<uint8_t>('0' + (x >> (i * 4) & 7)));
    }
  }
  return out;
}

// `size` bytes that compress like a mix of machine code and text: a quarter of the stretches are
// 64 bytes of opcodes from a small set with random operands, the rest words.
inline std::vector<uint8_t> MixedBytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ",       "setup ", "launcher ", "engine ", "payload ",
                                       "container ", "entry ", "section ",  "file ",   "version ",
                                       "\n",         "of ",    "and "};
  std::vector<uint8_t> out;
  out.reserve(size);
  Xorshift32 random(seed);
  while (out.size() < size) {
    if ((random.Next() & 3) == 0) {
      for (int i = 0; i < 64; ++i) {
        const uint32_t r = random.Next();
        out.push_back(static_cast<uint8_t>((r & 7) == 0 ? 0x8B : (r & 7) == 1 ? 0xE8 : r >> 24));
      }
    } else {
      const char* w = kWords[random.Next() % (sizeof kWords / sizeof kWords[0])];
      out.insert(out.end(), w, w + std::strlen(w));
    }
  }
  out.resize(size);
  return out;
}

}  // namespace qmbtest
