// The pieces of the launch sequence that need no engine: the byte compare, the own-image section
// search and the temporary file's name number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launch.h"

namespace {

TEST(MemCompare, OrderNullsAndEmbeddedNul) {
  const BYTE a[] = {1, 0, 3};
  const BYTE b[] = {1, 0, 5};
  const BYTE c[] = {1, 0, 3};
  EXPECT_EQ(0, MemCompare(a, a, 3));
  EXPECT_EQ(0, MemCompare(a, c, 3));
  EXPECT_EQ(-2, MemCompare(a, b, 3));  // compared past the NUL: 3 - 5
  EXPECT_EQ(2, MemCompare(b, a, 3));
  EXPECT_EQ(0, MemCompare(a, b, 2));
  EXPECT_EQ(-1, MemCompare(nullptr, a, 3));
  EXPECT_EQ(1, MemCompare(a, nullptr, 3));
  EXPECT_EQ(0, MemCompare(nullptr, nullptr, 3));  // the same address
  const BYTE hi[] = {0xFF};
  const BYTE lo[] = {0x01};
  EXPECT_EQ(0xFE, MemCompare(hi, lo, 1));  // unsigned bytes
}

// A minimal image: MZ header, PE signature at 0x80, optional header of 0xE0 bytes, then sections.
struct Section {
  std::string name;  // up to 8 bytes
  DWORD raw;
};

std::vector<BYTE> Image(const std::vector<Section>& sections, DWORD pe = 0x80) {
  std::vector<BYTE> image(std::max<size_t>(0x400, pe + 24 + 0xE0 + 40 * sections.size()), 0);
  image[0] = 'M';
  image[1] = 'Z';
  std::memcpy(&image[0x3C], &pe, 4);
  std::memcpy(&image[pe], "PE\0\0", 4);
  const WORD count = static_cast<WORD>(sections.size());
  std::memcpy(&image[pe + 6], &count, 2);
  const WORD optional = 0xE0;
  std::memcpy(&image[pe + 20], &optional, 2);
  DWORD header = pe + 24 + optional;
  for (const Section& s : sections) {
    std::memcpy(&image[header], s.name.data(), s.name.size() < 8 ? s.name.size() : 8);
    std::memcpy(&image[header + 20], &s.raw, 4);
    header += 40;
  }
  return image;
}

TEST(FindStubSection, Cases) {
  struct Case {
    const char* what;
    std::vector<BYTE> image;
    StubSearch result;
    DWORD offset;
  };
  std::vector<BYTE> no_mz = Image({{".qmbstub", 0x6000}});
  no_mz[0] = 'X';
  std::vector<BYTE> no_pe = Image({{".qmbstub", 0x6000}});
  no_pe[0x82] = 1;  // "PE" followed by a non-zero byte
  std::vector<BYTE> far_pe = Image({{".qmbstub", 0x6000}});
  const DWORD outside = 0x7FFFFFF0u;
  std::memcpy(&far_pe[0x3C], &outside, 4);
  const Case cases[] = {
      {"found",
       Image({{".text", 0x400}, {".reloc", 0x5E00}, {".qmbstub", 0x6000}, {".qmbarch", 0x26800}}),
       kStubFound, 0x6000},
      {"no MZ", no_mz, kStubNoSignature, 0},
      {"PE without two zero bytes", no_pe, kStubNoSignature, 0},
      {"e_lfanew outside the headers", far_pe, kStubNoSignature, 0},
      {"no sections", Image({}), kStubNoSection, 0},
      {"upper-case name", Image({{".QMBSTUB", 0x6000}}), kStubNoSection, 0},
      {"seven bytes of the name", Image({{".qmbstu", 0x6000}}), kStubNoSection, 0},
      {"first of two has no data", Image({{".qmbstub", 0}, {".qmbstub", 0x6000}}), kStubNoSection,
       0},
      {"first of two counts", Image({{".qmbstub", 0x6000}, {".qmbstub", 0x8000}}), kStubFound,
       0x6000},
  };
  for (const Case& c : cases) {
    DWORD offset = 0;
    EXPECT_EQ(c.result,
              FindStubSection(c.image.data(), static_cast<DWORD>(c.image.size()), &offset))
        << c.what;
    EXPECT_EQ(c.offset, offset) << c.what;
  }
}

TEST(FindStubSection, SectionTableBeyondTheReadableBytes) {
  // Twenty sections do not fit into 0x400 bytes: the search stops at the bound, it never reads on.
  std::vector<Section> many(20, {".text", 0x400});
  many.back() = {".qmbstub", 0x6000};
  std::vector<BYTE> image = Image(many);
  DWORD offset = 0;
  EXPECT_EQ(kStubFound, FindStubSection(image.data(), static_cast<DWORD>(image.size()), &offset));
  EXPECT_EQ(kStubNoSection, FindStubSection(image.data(), 0x400, &offset));
}

TEST(NameNumber, ComplementOfTheXorOfFiveWords) {
  EXPECT_EQ(0xFFFFFFF3u, NameNumber(4, FILETIME{0, 0}, 8, 0));
  EXPECT_EQ(~(0x11111111u ^ 0x22222222u ^ 0x44444444u ^ 0x88888888u ^ 0x01010101u),
            NameNumber(0x11111111u, FILETIME{0x44444444u, 0x88888888u}, 0x22222222u, 0x01010101u));
}

}  // namespace
