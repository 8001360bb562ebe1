// loader.exe as the Windows loader sees it: a 32-bit GUI executable for subsystem 4.0 with
// relocations and the four DllCharacteristics bits, importing from kernel32 and user32 only, and
// only functions that Windows 2000 already has. Reads the Windows build's file (beside the test in
// the Windows build, in QMB_WINDOWS_BIN on the host).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "pack/pe_image.h"
#include "support/files.h"
#include "support/pack_in_memory.h"
#include "support/windows2000.h"
#include "support/windows_files.h"

namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class LoaderImage : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = qmbtest::WindowsBinary("loader.exe");
    ASSERT_FALSE(path.empty());
    bytes_ = qmbtest::ReadBytes(path);
    ASSERT_FALSE(bytes_.empty()) << path;
    ASSERT_EQ("", qmb::pack::ParsePe(bytes_, &image_)) << path;
  }
  std::vector<uint8_t> bytes_;
  qmb::pack::PeImage image_;
};

TEST_F(LoaderImage, ImportsOnlyWindows2000FunctionsOfKernel32AndUser32) {
  std::vector<qmbtest::PeImport> imports;
  ASSERT_EQ("", qmbtest::ReadImports(bytes_, image_, &imports));
  std::set<std::string> dlls, functions;
  for (const auto& import : imports) {
    const std::string dll = Upper(import.dll);
    dlls.insert(dll);
    const std::set<std::string>* known = dll == "KERNEL32.DLL" ? &qmbtest::kWindows2000Kernel32
                                         : dll == "USER32.DLL" ? &qmbtest::kWindows2000User32
                                                               : nullptr;
    ASSERT_NE(nullptr, known) << "imports from " << import.dll;
    for (const std::string& function : import.functions) {
      EXPECT_TRUE(known->count(function))
          << import.dll << "!" << function << " is not known on Windows 2000";
      functions.insert(function);
    }
  }
  EXPECT_EQ((std::set<std::string>{"KERNEL32.DLL", "USER32.DLL"}), dlls);
  // The table was read, not passed over: the calls of the launch sequence are in it.
  for (const char* needed :
       {"LoadLibraryExW", "GetProcAddress", "FreeLibrary", "DeleteFileW", "MoveFileExW",
        "ExitProcess", "MessageBoxA", "wvsprintfA", "wsprintfW"}) {
    EXPECT_TRUE(functions.count(needed)) << needed;
  }
}

TEST_F(LoaderImage, HeaderFields) {
  EXPECT_EQ(0x14C, image_.machine);  // i386
  EXPECT_EQ(0x10B, image_.magic);    // PE32
  EXPECT_TRUE(image_.characteristics & 0x0002) << "IMAGE_FILE_EXECUTABLE_IMAGE";
  EXPECT_FALSE(image_.characteristics & 0x2000) << "IMAGE_FILE_DLL";
  EXPECT_FALSE(image_.characteristics & 0x0001) << "IMAGE_FILE_RELOCS_STRIPPED";
  EXPECT_EQ(2, image_.subsystem) << "IMAGE_SUBSYSTEM_WINDOWS_GUI";
  EXPECT_EQ(4, image_.major_subsystem_version);
  EXPECT_EQ(0, image_.minor_subsystem_version);
  EXPECT_EQ(0x0040, image_.dll_characteristics & 0x0040) << "DYNAMIC_BASE";
  EXPECT_EQ(0x0100, image_.dll_characteristics & 0x0100) << "NX_COMPAT";
  EXPECT_EQ(0x0400, image_.dll_characteristics & 0x0400) << "NO_SEH";
  EXPECT_EQ(0x8000, image_.dll_characteristics & 0x8000) << "TERMINAL_SERVER_AWARE";

  // Relocations: a base relocation directory with entries, in a .reloc section, the last one.
  ASSERT_GT(image_.directories.size(), 5u);
  const qmb::pack::PeDataDirectory& relocations = image_.directories[5];
  EXPECT_GT(relocations.size, 8u);
  ASSERT_FALSE(image_.sections.empty());
  const qmb::pack::PeSection& last = image_.sections.back();
  EXPECT_EQ(".reloc", last.name);
  EXPECT_EQ(last.virtual_address, relocations.virtual_address);
  EXPECT_LE(relocations.size, last.virtual_size);
}

}  // namespace
