// Placing the two containers behind a launcher: every header field the packaging step writes, the
// bytes it copies and pads, what it leaves alone, and the launchers and containers it refuses.
#include <gtest/gtest.h>

#include <functional>

#include "launcher/launch.h"
#include "pack/pe_checksum.h"
#include "pack/pe_image.h"
#include "pack/pe_sections.h"
#include "support/pack_in_memory.h"
#include "support/pe_fixture.h"
#include "support/windows_files.h"

namespace {

using namespace qmbtest;
using qmb::pack::PeImage;
using qmbtest::PlaceContainers;

// The sizes of the reference layout: the engine container of 133,011 bytes and the payload
// container of 2,540,505 bytes.
constexpr uint32_t kStubLength = 133011;
constexpr uint32_t kArchLength = 2540505;

struct Placed {
  std::vector<uint8_t> launcher, stub, arch, setup;
  PeImage before, after;
};

Placed Place(std::vector<uint8_t> launcher, uint32_t stub_length, uint32_t arch_length) {
  Placed p;
  p.launcher = std::move(launcher);
  p.stub = MakeContainer(stub_length, 3);
  p.arch = MakeContainer(arch_length, 5);
  EXPECT_EQ("", PlaceContainers(p.launcher, p.stub, p.arch, &p.setup));
  EXPECT_EQ("", qmb::pack::ParsePe(p.launcher, &p.before));
  EXPECT_EQ("", qmb::pack::ParsePe(p.setup, &p.after));
  return p;
}

TEST(PlaceContainers, ReferenceLayoutFieldByField) {
  Placed p = Place(MakePe(LauncherSections()), kStubLength, kArchLength);
  ASSERT_EQ(7u, p.after.sections.size());
  const auto& stub = p.after.sections[5];
  const auto& arch = p.after.sections[6];

  // Header bytes: the name fills all 8 bytes, no terminator; unused fields are zero.
  const size_t h = kSectionTable + 5 * 40;
  EXPECT_EQ(0, std::memcmp(&p.setup[h], ".qmbstub", 8));
  EXPECT_EQ(0, std::memcmp(&p.setup[h + 40], ".qmbarch", 8));
  // PointerToRelocations, PointerToLinenumbers, NumberOfRelocations, NumberOfLinenumbers.
  for (size_t off = 24; off < 36; ++off) {
    EXPECT_EQ(0, p.setup[h + off]) << off;
    EXPECT_EQ(0, p.setup[h + 40 + off]) << off;
  }

  EXPECT_EQ(0x6000u, stub.pointer_to_raw_data);
  EXPECT_EQ(0x20800u, stub.size_of_raw_data);
  EXPECT_EQ(kStubLength, stub.virtual_size);
  EXPECT_EQ(0xA000u, stub.virtual_address);  // .reloc at 0x9000 ends at 0x91C4
  EXPECT_EQ(0x42000040u, stub.characteristics);

  EXPECT_EQ(0x6000u + 0x20800u, arch.pointer_to_raw_data);
  EXPECT_EQ(0x26C400u, arch.size_of_raw_data);
  EXPECT_EQ(0x26C400u, arch.virtual_size);
  EXPECT_EQ(0x2B000u, arch.virtual_address);  // 0xA000 + 133,011 rounded up
  EXPECT_EQ(0x42000040u, arch.characteristics);

  EXPECT_EQ(p.before.size_of_initialized_data + 0x20800u + 0x26C400u,
            p.after.size_of_initialized_data);
  EXPECT_EQ(0x2B000u + 0x26D000u, p.after.size_of_image);
  EXPECT_EQ(size_t{arch.pointer_to_raw_data} + arch.size_of_raw_data, p.setup.size());

  // The containers byte for byte, and the zero fill behind each: 109 and 39 bytes.
  EXPECT_TRUE(std::equal(p.stub.begin(), p.stub.end(), p.setup.begin() + 0x6000));
  EXPECT_TRUE(std::equal(p.arch.begin(), p.arch.end(), p.setup.begin() + arch.pointer_to_raw_data));
  for (size_t i = 0x6000 + kStubLength; i < arch.pointer_to_raw_data; ++i)
    ASSERT_EQ(0, p.setup[i]) << i;
  for (size_t i = arch.pointer_to_raw_data + kArchLength; i < p.setup.size(); ++i)
    ASSERT_EQ(0, p.setup[i]) << i;

  EXPECT_EQ("", qmbtest::VerifyPeChecksum(p.setup));
  EXPECT_NE(0u, p.after.checksum);
}

TEST(PlaceContainers, LeavesEverythingElseAlone) {
  Placed p = Place(MakePe(LauncherSections()), 77, 0x400);
  // The only bytes of the launcher that change: NumberOfSections, SizeOfInitializedData,
  // SizeOfImage, CheckSum and the 80 bytes of the two new headers.
  std::vector<std::pair<size_t, size_t>> changed = {{kPeOffset + 6, 2},
                                                    {kOptionalOffset + 8, 4},
                                                    {kOptionalOffset + 56, 4},
                                                    {kOptionalOffset + 64, 4},
                                                    {kSectionTable + 5 * 40, 80}};
  for (size_t i = 0; i < p.launcher.size(); ++i) {
    bool expected_change = false;
    for (auto [at, n] : changed) expected_change |= i >= at && i < at + n;
    if (!expected_change) {
      ASSERT_EQ(p.launcher[i], p.setup[i]) << "offset " << i;
    }
  }
  // The smallest container still takes one whole file-alignment unit; one of exactly 0x400 bytes
  // takes no padding. The sections follow each other without a gap.
  const auto& stub = p.after.sections[5];
  const auto& arch = p.after.sections[6];
  EXPECT_EQ(0x200u, stub.size_of_raw_data);
  EXPECT_EQ(77u, stub.virtual_size);
  EXPECT_EQ(stub.pointer_to_raw_data + 0x200u, arch.pointer_to_raw_data);
  EXPECT_EQ(0x400u, arch.size_of_raw_data);
  EXPECT_EQ(0xB000u, arch.virtual_address);
}

TEST(PlaceContainers, LauncherFindsItsEngineContainer) {
  Placed p = Place(MakePe(LauncherSections()), 5000, 6000);
  DWORD offset = 0;
  ASSERT_EQ(kStubFound, FindStubSection(p.setup.data(), 0x1000, &offset));
  EXPECT_EQ(0x6000u, offset);
}

TEST(PlaceContainers, Refusals) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>* launcher, std::vector<uint8_t>* stub,
                       std::vector<uint8_t>* arch)>
        change;
    const char* message;  // part of the refusal
  };
  const Case cases[] = {
      {"not a PE file", [](auto* l, auto*, auto*) { (*l)[0] = 'X'; }, "not a PE file"},
      {"no PE signature", [](auto* l, auto*, auto*) { (*l)[kPeOffset + 1] = 'X'; },
       "no PE signature"},
      {"64-bit optional header", [](auto* l, auto*, auto*) { Put16(l, kOptionalOffset, 0x20B); },
       "not a 32-bit PE"},
      {"other machine", [](auto* l, auto*, auto*) { Put16(l, kPeOffset + 4, 0x8664); },
       "not a 32-bit PE"},
      {"no sections", [](auto* l, auto*, auto*) { *l = MakePe({}); }, "has no sections"},
      {"already has .qmbstub",
       [](auto* l, auto*, auto*) {
         auto s = LauncherSections();
         s.push_back({".qmbstub", 0x200, 0, 0x42000040});
         *l = MakePe(s);
       },
       "already has a .qmbstub section"},
      {"already has .qmbarch",
       [](auto* l, auto*, auto*) {
         auto s = LauncherSections();
         s.insert(s.begin() + 2, {".qmbarch", 0x200, 0, 0x42000040});
         *l = MakePe(s);
       },
       "already has a .qmbarch section"},
      {"headers too small for two more",
       [](auto* l, auto*, auto*) {
         // 5 headers end at 0x178 + 200 = 0x240; 0x240 + 80 = 0x290 > 0x280.
         *l = MakePe(LauncherSections(), 0x280);
       },
       "no room for two more section headers"},
      {"room in use", [](auto* l, auto*, auto*) { (*l)[kSectionTable + 5 * 40 + 79] = 1; },
       "in use"},
      {"an overlay behind the last section", [](auto* l, auto*, auto*) { l->push_back(0); },
       "1 bytes behind its last section"},
      {"a certificate table",
       [](auto* l, auto*, auto*) {
         Put32(l, kOptionalOffset + 96 + 4 * 8, static_cast<uint32_t>(l->size()));
         Put32(l, kOptionalOffset + 96 + 4 * 8 + 4, 0x100);
         l->resize(l->size() + 0x100, 0x30);
       },
       "is signed"},
      {"truncated", [](auto* l, auto*, auto*) { l->resize(l->size() - 0x200); }, "shorter than"},
      {"engine container too short", [](auto*, auto* s, auto*) { s->resize(76); },
       "77-byte prefix"},
      {"payload ContainerLength differs", [](auto*, auto*, auto* a) { a->push_back(0); },
       "payload container's ContainerLength"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> launcher = MakePe(LauncherSections());
    std::vector<uint8_t> stub = MakeContainer(1000, 1), arch = MakeContainer(2000, 2);
    c.change(&launcher, &stub, &arch);
    std::vector<uint8_t> setup = {42};
    const std::string error = PlaceContainers(launcher, stub, arch, &setup);
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.what << ": " << error;
    EXPECT_EQ(std::vector<uint8_t>{42}, setup) << c.what;
  }
}

// Where the containers go, planned from their lengths alone: the default layout without gaps, the
// page-aligned one, and the 2 GiB limit of a 32-bit image (nothing of that size is written).
TEST(PlanContainers, PageAlignmentAndTheImageLimit) {
  std::vector<SectionSpec> sections = LauncherSections();
  sections[4].raw_size = 0x400;  // the launcher's raw data end at 0x6200, off a page boundary
  const std::vector<uint8_t> launcher = MakePe(sections);
  using qmb::pack::kMaxImageSize;
  // The payload's VirtualAddress is 0xC000 for an engine container of 5,000 bytes, so the image
  // stays below 2 GiB for payload containers up to 2 GiB - 0x1000 - 0xC000 bytes.
  constexpr uint64_t kLimit = kMaxImageSize - 0x1000 - 0xC000;
  struct Case {
    const char* what;
    uint64_t arch_length;
    bool page_align;
    uint64_t stub_offset, arch_offset, image_size;  // when placed
    const char* refusal;                            // else part of the refusal
  };
  const Case cases[] = {
      {"default: file alignment, no gap", 0x400, false, 0x6200, 0x7600, 0xD000, nullptr},
      {"page-aligned: padding before both", 0x400, true, 0x7000, 0x9000, 0xD000, nullptr},
      {"1.75 GiB payload", 0x70000000, false, 0x6200, 0x7600, 0x7000C000, nullptr},
      {"the longest payload that fits", kLimit, false, 0x6200, 0x7600, kMaxImageSize - 0x1000,
       nullptr},
      {"one byte more", kLimit + 1, false, 0, 0, 0,
       "SizeOfImage 0x80000000), but a 32-bit process has 2 GiB"},
      {"2 GiB payload, page-aligned", kMaxImageSize, true, 0, 0, 0,
       "the image must stay below 2 GiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmb::pack::PlacementOptions options;
    options.page_align = c.page_align;
    qmb::pack::ContainerPlacement plan;
    std::vector<uint8_t> headed;
    const std::string error =
        qmb::pack::PlanContainers(launcher, 5000, c.arch_length, &plan, &headed, options);
    if (c.refusal != nullptr) {
      EXPECT_NE(std::string::npos, error.find(c.refusal)) << error;
      continue;
    }
    ASSERT_EQ("", error);
    EXPECT_EQ(c.stub_offset, plan.engine_offset);
    EXPECT_EQ(c.arch_offset, plan.payload_offset);
    EXPECT_EQ(c.image_size, plan.image_size);
    EXPECT_EQ(kLimit, plan.payload_length_limit);
    EXPECT_EQ(c.image_size > qmb::pack::kLargeImageSize,
              c.arch_length == 0x70000000 || c.arch_length == kLimit);
    PeImage after;
    ASSERT_EQ("", qmb::pack::ParsePe(headed, &after));
    EXPECT_EQ(c.image_size, after.size_of_image);
    EXPECT_EQ(c.stub_offset, after.sections[5].pointer_to_raw_data);
    EXPECT_EQ(c.arch_offset, after.sections[6].pointer_to_raw_data);
    if (c.arch_length > 0x400) continue;
    // Placed for real: the gaps are zero, the launcher finds its engine, the checksum holds.
    std::vector<uint8_t> setup;
    ASSERT_EQ("", PlaceContainers(launcher, MakeContainer(5000, 1), MakeContainer(0x400, 2), &setup,
                                  options));
    EXPECT_EQ(c.arch_offset + 0x400, setup.size());
    for (size_t i = 0x6200; i < c.stub_offset; ++i) ASSERT_EQ(0, setup[i]) << i;
    for (size_t i = c.stub_offset + 5000; i < c.arch_offset; ++i) ASSERT_EQ(0, setup[i]) << i;
    DWORD offset = 0;
    ASSERT_EQ(kStubFound, FindStubSection(setup.data(), 0x1000, &offset));
    EXPECT_EQ(c.stub_offset, offset);
    EXPECT_EQ("", qmbtest::VerifyPeChecksum(setup));
  }
}

// The linker's own output: real executables of the Windows build (the launcher itself once it is
// built) take the two sections, and the result still parses, counts and sums correctly.
TEST(PlaceContainers, RealLinkerOutput) {
  int placed = 0;
  for (const char* name : {"freestanding_probe.exe", "loader.exe"}) {
    const std::string path = WindowsBinary(name);
    std::vector<uint8_t> launcher;
    if (path.empty() || !qmb::pack::ReadWholeFile(path, &launcher)) continue;
    Placed p = Place(launcher, 3000, 70000);
    const size_t n = p.before.sections.size();
    ASSERT_EQ(n + 2, p.after.sections.size()) << name;
    const auto& reloc = p.before.sections.back();
    EXPECT_EQ(".reloc", reloc.name) << name;
    EXPECT_EQ(reloc.pointer_to_raw_data + reloc.size_of_raw_data,
              p.after.sections[n].pointer_to_raw_data);
    EXPECT_EQ(p.launcher.size(), p.after.sections[n].pointer_to_raw_data) << name;
    EXPECT_EQ(0u, p.after.sections[n].virtual_address % 0x1000) << name;
    EXPECT_LE(reloc.virtual_address + reloc.virtual_size, p.after.sections[n].virtual_address);
    EXPECT_EQ(p.after.sections[n + 1].virtual_address + 0x12000u, p.after.size_of_image) << name;
    EXPECT_EQ("", qmbtest::VerifyPeChecksum(p.setup)) << name;
    ++placed;
  }
  if (placed == 0) GTEST_SKIP() << "no Windows build";
}

}  // namespace
