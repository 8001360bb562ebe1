// The PE checksum: against a second, plainly written computation, against the values the linker
// stored in the Windows build's own files, and (Windows build) against the system's
// CheckSumMappedFile.
#include <gtest/gtest.h>

#include <random>

#include "pack/pe_checksum.h"
#include "pack/pe_image.h"
#include "pack/pe_sections.h"
#include "support/pack_in_memory.h"
#include "support/pe_fixture.h"
#include "support/windows_files.h"

#ifdef _WIN32
#include <imagehlp.h>
#endif

namespace {

using namespace qmbtest;
using qmbtest::ComputePeChecksum;

// The same sum written the other way: the field zeroed in a copy, all 16-bit words added into a
// 64-bit total, the carries folded once at the end.
uint32_t PlainChecksum(std::vector<uint8_t> f, size_t checksum_offset) {
  std::fill(f.begin() + checksum_offset, f.begin() + checksum_offset + 4, 0);
  uint64_t total = 0;
  for (size_t i = 0; i + 1 < f.size(); i += 2) total += f[i] | (f[i + 1] << 8);
  if (f.size() % 2) total += f.back();
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<uint32_t>(total + f.size());
}

TEST(PeChecksum, AgreesWithPlainSum) {
  std::mt19937 random(7);
  // Lengths around the odd last byte; contents from all-zero over random to all 0xFF (carries in
  // every word); the field at the start, in the middle (odd offsets too) and at the end.
  for (size_t length : {4u, 5u, 64u, 65u, 4097u, 100000u}) {
    for (int fill = 0; fill < 3; ++fill) {
      std::vector<uint8_t> f(length);
      for (auto& b : f) b = fill == 0 ? 0 : fill == 1 ? static_cast<uint8_t>(random()) : 0xFF;
      for (size_t at : {size_t{0}, (length - 4) / 2, length - 4}) {
        EXPECT_EQ(PlainChecksum(f, at), ComputePeChecksum(f, at))
            << length << " " << fill << " " << at;
      }
    }
  }
  std::vector<uint8_t> tiny(3);
  EXPECT_EQ(0u, ComputePeChecksum(tiny, 0));  // the field does not fit
}

TEST(PeChecksum, FieldIsExcludedAndDamageIsSeen) {
  std::vector<uint8_t> f = MakePe(LauncherSections());
  const size_t field = kOptionalOffset + 64;
  const uint32_t sum = ComputePeChecksum(f, field);
  Put32(&f, field, 0xDEADBEEF);
  EXPECT_EQ(sum, ComputePeChecksum(f, field));
  EXPECT_NE("", qmbtest::VerifyPeChecksum(f));
  ASSERT_EQ("", qmbtest::UpdatePeChecksum(&f));
  EXPECT_EQ(sum, Get32(f, field));
  EXPECT_EQ("", qmbtest::VerifyPeChecksum(f));
  f[0x5000] ^= 1;
  EXPECT_NE(std::string::npos, qmbtest::VerifyPeChecksum(f).find("should be"));
  std::vector<uint8_t> not_pe(512, 0);
  EXPECT_NE("", qmbtest::UpdatePeChecksum(&not_pe));
  EXPECT_EQ(std::vector<uint8_t>(512, 0), not_pe);
}

// GNU ld stores the checksum in every image it links.
TEST(PeChecksum, MatchesTheLinker) {
  int checked = 0;
  for (const char* name : {"freestanding_probe.exe", "loader.exe", "QMB.DLL", "pe_test.exe"}) {
    const std::string path = WindowsBinary(name);
    std::vector<uint8_t> f;
    if (path.empty() || !qmb::pack::ReadWholeFile(path, &f)) continue;
    qmb::pack::PeImage image;
    ASSERT_EQ("", qmb::pack::ParsePe(f, &image)) << name;
    ASSERT_NE(0u, image.checksum) << name;
    EXPECT_EQ(image.checksum, ComputePeChecksum(f, image.checksum_offset)) << name;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no Windows build";
}

#ifdef _WIN32
TEST(PeChecksum, MatchesCheckSumMappedFile) {
  std::vector<uint8_t> setup;
  ASSERT_EQ("", qmbtest::PlaceContainers(MakePe(LauncherSections()), MakeContainer(12345, 1),
                                         MakeContainer(54321, 2), &setup));
  DWORD stored = 0, computed = 0;
  ASSERT_NE(nullptr,
            CheckSumMappedFile(setup.data(), static_cast<DWORD>(setup.size()), &stored, &computed));
  EXPECT_EQ(computed, ComputePeChecksum(setup, kOptionalOffset + 64));
  EXPECT_EQ(computed, stored);

  // An odd length, where the last byte stands alone. CheckSumMappedFile reads the byte behind
  // the end as the high half of the last word (a mapped file has a zero there), so it gets one.
  std::vector<uint8_t> odd = MakePe(LauncherSections());
  odd.push_back(0xA5);
  std::vector<uint8_t> mapped = odd;
  mapped.push_back(0);
  ASSERT_NE(nullptr,
            CheckSumMappedFile(mapped.data(), static_cast<DWORD>(odd.size()), &stored, &computed));
  EXPECT_EQ(computed, ComputePeChecksum(odd, kOptionalOffset + 64));
}
#endif

}  // namespace
