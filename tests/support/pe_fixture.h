// Small PE32 files built in memory for the packaging, engine and launcher tests, and the little-
// endian field helpers they are made and read with. Both builds.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pack/pe_image.h"

namespace qmbtest {

inline void Put16(std::vector<uint8_t>* b, size_t off, uint32_t v) {
  (*b)[off] = static_cast<uint8_t>(v);
  (*b)[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>* b, size_t off, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*b)[off + k] = static_cast<uint8_t>(v >> (8 * k));
}
inline uint32_t Get32(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline uint32_t Get16(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b[off] | (b[off + 1] << 8));
}

struct SectionSpec {
  std::string name;
  uint32_t raw_size;      // a multiple of 0x200
  uint32_t virtual_size;  // 0: the raw size
  uint32_t characteristics;
};

// Offsets of the fixture's layout.
constexpr size_t kPeOffset = 0x80;
constexpr size_t kOptionalOffset = kPeOffset + 24;
constexpr size_t kSectionTable = kOptionalOffset + 0xE0;

// The sections of a small launcher whose `.reloc` raw data end at 0x6000, as in the reference
// layout: headers 0x400, then .text, .data, .rdata, .rsrc, .reloc.
inline std::vector<SectionSpec> LauncherSections() {
  return {{".text", 0x3E00, 0x3D10, 0x60000020},
          {".data", 0x200, 0x48, 0xC0000040},
          {".rdata", 0x1200, 0x11F0, 0x40000040},
          {".rsrc", 0x800, 0x7A8, 0x40000040},
          {".reloc", 0x200, 0x1C4, 0x42000040}};
}

// A PE32 i386 GUI executable with the given sections, file alignment 0x200, section alignment
// 0x1000, SizeOfHeaders `headers`; each section's raw bytes are filled with a pattern of its own.
inline std::vector<uint8_t> MakePe(const std::vector<SectionSpec>& sections,
                                   uint32_t headers = 0x400) {
  uint32_t raw = headers, va = 0x1000, initialized = 0, code = 0;
  for (const SectionSpec& s : sections) raw += s.raw_size;
  std::vector<uint8_t> f(raw, 0);
  Put16(&f, 0, 0x5A4D);
  Put32(&f, 0x3C, kPeOffset);
  Put32(&f, kPeOffset, 0x00004550);
  Put16(&f, kPeOffset + 4, 0x14C);
  Put16(&f, kPeOffset + 6, static_cast<uint32_t>(sections.size()));
  Put16(&f, kPeOffset + 20, 0xE0);
  Put16(&f, kPeOffset + 22, 0x0102);
  const size_t o = kOptionalOffset;
  Put16(&f, o, 0x10B);
  Put32(&f, o + 28, 0x400000);
  Put32(&f, o + 32, 0x1000);
  Put32(&f, o + 36, 0x200);
  Put16(&f, o + 40, 4);
  Put16(&f, o + 48, 4);
  Put32(&f, o + 60, headers);
  Put16(&f, o + 68, 2);
  Put16(&f, o + 70, 0x8540);
  Put32(&f, o + 92, 16);
  raw = headers;
  for (size_t i = 0; i < sections.size(); ++i) {
    const SectionSpec& s = sections[i];
    const size_t h = kSectionTable + 40 * i;
    std::memcpy(&f[h], s.name.data(), s.name.size() < 8 ? s.name.size() : 8);
    const uint32_t vsize = s.virtual_size ? s.virtual_size : s.raw_size;
    Put32(&f, h + 8, vsize);
    Put32(&f, h + 12, va);
    Put32(&f, h + 16, s.raw_size);
    Put32(&f, h + 20, s.raw_size ? raw : 0);
    Put32(&f, h + 36, s.characteristics);
    for (uint32_t k = 0; k < s.raw_size; ++k) f[raw + k] = static_cast<uint8_t>(0x11 * (i + 1) + k);
    if (s.characteristics & 0x20) code += s.raw_size;
    if (s.characteristics & 0x40) initialized += s.raw_size;
    raw += s.raw_size;
    va += (vsize + 0xFFF) & ~0xFFFu;
  }
  Put32(&f, o + 4, code);
  Put32(&f, o + 8, initialized);
  Put32(&f, o + 56, va);
  return f;
}

// A container-shaped byte string of `length` bytes: a pattern that never has a zero byte, with
// its own length in the ContainerLength field.
inline std::vector<uint8_t> MakeContainer(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> c(length);
  for (uint32_t i = 0; i < length; ++i) c[i] = static_cast<uint8_t>(1 + (seed + i * 7) % 255);
  Put32(&c, 32, length);
  return c;
}

}  // namespace qmbtest
