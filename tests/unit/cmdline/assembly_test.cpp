// BuildEngineCommandLine end to end: the worked layouts, with the version arguments and the
// appended block read from real files and the process command line set for each row.
#include <gtest/gtest.h>

#include "cmdline/engine_cmdline.h"
#include "cmdline_support.h"

namespace {

namespace fs = std::filesystem;
using cmdtest::Bytes;
using cmdtest::U16;

// ␣ and → of the layouts table are written as ' ' and '\t'.
struct Layout {
  std::u16string command_line;
  int sources;  // 0: both empty, 1: "/a" and empty, 2: "/a" and "/b"
  std::u16string result;
};

const Layout kLayouts[] = {
    {u"\"C:\\dir\\setup.exe\" /x y", 0, u"\"C:\\dir\\setup.exe\"    /x y"},
    {u"\"C:\\dir\\setup.exe\" /x y", 2, u"\"C:\\dir\\setup.exe\"  /a /b /x y"},
    {u"\"C:\\dir\\setup.exe\" /x y", 1, u"\"C:\\dir\\setup.exe\"  /a  /x y"},
    {u"\"C:\\dir\\setup.exe\"", 0, u"\"C:\\dir\\setup.exe\"   "},
    {u"\"C:\\dir\\setup.exe\"", 2, u"\"C:\\dir\\setup.exe\" /a /b "},
    {u"C:\\dir\\setup.exe\t\t/x  y ", 0, u"C:\\dir\\setup.exe\t\t   /x  y "},
    {u"'C:\\my dir\\setup.exe' /x", 0, u"'C:\\my dir\\setup.exe'    /x"},
    {u"\"C:\\my dir\\setup.exe\"/x y", 0, u"\"C:\\my dir\\setup.exe\"/x    y"},
    {u"\"a\"\" b\" /x", 0, u"\"a\"\" b\"    /x"},
    {u"\"C:\\my dir\\setup.exe", 0, u"\"C:\\my dir\\setup.exe   "},
    {u" setup.exe /x", 0, u"    setup.exe /x"},
    {u"", 0, u"   "},
};

TEST(BuildEngineCommandLine, WorkedLayouts) {
  if (cmdtest::VersionedFixture().empty()) GTEST_SKIP() << "no Windows build (QMB_WINDOWS_DIR)";
  ASSERT_TRUE(fs::exists(cmdtest::VersionedFixture()));
  qmbtest::TempDir dir;
  // The three files: the fixture as built, with "/a" as Arguments, and with a block "<|/b|>"
  // appended behind padding that takes it past 65,536 bytes.
  const fs::path none = dir.File("none.exe"), a = dir.File("a.exe"), ab = dir.File("ab.exe");
  ASSERT_TRUE(qmbtest::WriteBytes(none, qmbtest::ReadBytes(cmdtest::VersionedFixture())));
  Bytes with_a = cmdtest::FixtureWithArguments(u"/a");
  ASSERT_FALSE(with_a.empty());
  ASSERT_TRUE(qmbtest::WriteBytes(a, with_a));
  with_a.resize(with_a.size() + 70000, 0);
  for (char c : std::string("<|/b|>")) with_a.push_back(static_cast<uint8_t>(c));
  ASSERT_TRUE(qmbtest::WriteBytes(ab, with_a));
  const fs::path* modules[] = {&none, &a, &ab};

  for (const Layout& row : kLayouts) {
    const std::string name(row.command_line.begin(), row.command_line.end());
    cmdtest::ScopedCommandLine command_line(row.command_line);
    ASSERT_TRUE(command_line.ok())
        << name << ": the test's own command line is too short to hold it";
    const DWORD extra_room = 40;
    WCHAR* result =
        BuildEngineCommandLine(qmbtest::WidePath(*modules[row.sources]).c_str(), extra_room);
    ASSERT_NE(nullptr, result) << name;
    EXPECT_EQ(row.result, U16(result)) << "[" << name << "]";
    // Behind the terminator: extra room + 28 characters, all zero, up to the block's end.
    const size_t length = row.result.size();
    const size_t free_chars = extra_room + 28;
    EXPECT_EQ(std::u16string(free_chars + 1, u'\0'), U16(result + length, free_chars + 1)) << name;
#ifdef _WIN32
    EXPECT_EQ((length + 1 + free_chars) * sizeof(WCHAR), HeapSize(GetProcessHeap(), 0, result))
        << name;
#endif
    MemFree(result);
  }
}

}  // namespace
