// The engine's payload part: a setup executable made by the packaging library (container writer
// and section placement), listed and extracted by the engine through the launcher's reader.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack/container_writer.h"
#include "pack/pe_sections.h"
#include "support/files.h"
#include "support/pack_in_memory.h"
#include "support/pe_fixture.h"
#include "support/temp_dir.h"
#include "support/windows_files.h"

namespace {

typedef DWORD(WINAPI* QmbMainW)(LPCWSTR command_line, DWORD reserved);

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  return v;
}

qmb::pack::ContainerEntry Entry(uint64_t id, std::vector<uint8_t> data, uint32_t attributes,
                                uint64_t last_write) {
  qmb::pack::ContainerEntry e;
  e.id = id;
  e.data = qmb::pack::EntryData::Bytes(std::move(data));
  e.attributes = attributes;
  e.last_write_time = last_write;
  e.creation_time = last_write + 1;
  return e;
}

std::vector<uint8_t> Container(const std::vector<qmb::pack::ContainerEntry>& entries) {
  qmb::pack::ContainerOptions options;
  options.dictionary_size = 1u << 20;
  std::vector<uint8_t> c;
  EXPECT_EQ("", qmbtest::BuildContainer(entries, options, &c));
  return c;
}

class EnginePayload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    const qmbtest::WString folder = temp_.WideFolder();
    dir_.assign(folder.begin(), folder.end());
    CreateDirectoryW((dir_ + L"out").c_str(), nullptr);
    module_ = LoadLibraryW(Wide(qmbtest::WindowsBinary("QMB.DLL")).c_str());
    ASSERT_NE(nullptr, module_);
    entry_ =
        reinterpret_cast<QmbMainW>(reinterpret_cast<void*>(GetProcAddress(module_, "_QmbMainW@8")));
    ASSERT_NE(nullptr, entry_);
  }
  // The folder and what the engine wrote into it (read-only files too) go with temp_.
  void TearDown() override {
    SetEnvironmentVariableW(L"QMB_ENGINE_LIST", nullptr);
    SetEnvironmentVariableW(L"QMB_ENGINE_EXTRACT", nullptr);
    FreeLibrary(module_);
  }

  // Writes a setup executable with these two containers; returns its path.
  std::wstring Setup(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& arch) {
    std::vector<uint8_t> setup;
    EXPECT_EQ("", qmbtest::PlaceContainers(qmbtest::MakePe(qmbtest::LauncherSections()), stub, arch,
                                           &setup));
    const std::wstring path = dir_ + L"setup.exe";
    EXPECT_TRUE(qmbtest::WriteBytes(std::filesystem::path(path), setup));
    return path;
  }

  DWORD Run(const std::wstring& executable) {
    const std::wstring line = L"\"" + executable + L"\" /s /d:\"" + executable + L"\"";
    return entry_(line.c_str(), 0);
  }

  static std::string ReadText(const std::wstring& path) {
    const std::vector<uint8_t> bytes = qmbtest::ReadBytes(Narrow(path));
    return std::string(bytes.begin(), bytes.end());
  }

  qmbtest::TempDir temp_{"qmb-payload"};
  std::wstring dir_;
  HMODULE module_ = nullptr;
  QmbMainW entry_ = nullptr;
};

TEST_F(EnginePayload, ListsAndExtractsEveryEntry) {
  const uint64_t time = 0x01D9000012345678ull;
  const std::vector<uint8_t> big = Pattern(200000);
  const std::wstring exe =
      Setup(Container({Entry(0xFFFFFFFFFFFF000Full, Pattern(3000), 5, time)}),
            Container({Entry(0xFFFFFFFFFFFF0001ull, {'a', 'l', 'p', 'h', 'a'}, 5, time),
                       Entry(0x123456789ABCDEF0ull, {}, 0, time + 10),
                       Entry(0xFFFFFFFFFFFF0011ull, big, 0x20, time + 20)}));
  SetEnvironmentVariableW(L"QMB_ENGINE_LIST", (dir_ + L"list.txt").c_str());
  SetEnvironmentVariableW(L"QMB_ENGINE_EXTRACT", (dir_ + L"out").c_str());
  ASSERT_EQ(0u, Run(exe));
  EXPECT_EQ(
      "FFFFFFFFFFFF0001 5 00000005\n123456789ABCDEF0 0 00000000\nFFFFFFFFFFFF0011 200000 "
      "00000020\n",
      ReadText(dir_ + L"list.txt"));
  EXPECT_EQ("alpha", ReadText(dir_ + L"out\\FFFFFFFFFFFF0001.bin"));
  EXPECT_EQ("", ReadText(dir_ + L"out\\123456789ABCDEF0.bin"));
  EXPECT_EQ(std::string(big.begin(), big.end()), ReadText(dir_ + L"out\\FFFFFFFFFFFF0011.bin"));
  EXPECT_EQ(5u, GetFileAttributesW((dir_ + L"out\\FFFFFFFFFFFF0001.bin").c_str()) &
                    5u);  // read-only, system

  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW((dir_ + L"out\\FFFFFFFFFFFF0011.bin").c_str(),
                                   GetFileExInfoStandard, &data));
  EXPECT_EQ(time + 20, (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                           data.ftLastWriteTime.dwLowDateTime);
  EXPECT_EQ(0x20u, data.dwFileAttributes & 0x25u);
}

TEST_F(EnginePayload, ListOnlyAndEmptyContainer) {
  const std::wstring exe = Setup(Container({Entry(1, {1}, 0, 0)}), Container({}));
  SetEnvironmentVariableW(L"QMB_ENGINE_LIST", (dir_ + L"list.txt").c_str());
  ASSERT_EQ(0u, Run(exe));
  EXPECT_EQ("", ReadText(dir_ + L"list.txt"));
}

TEST_F(EnginePayload, FailuresAreReturned) {
  std::vector<uint8_t> arch = Container({Entry(7, Pattern(100), 0, 0)});
  arch[16] ^= 1;  // the container's Magic
  const std::wstring damaged = Setup(Container({Entry(1, {1}, 0, 0)}), arch);
  SetEnvironmentVariableW(L"QMB_ENGINE_LIST", (dir_ + L"list.txt").c_str());
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), Run(damaged));

  // An executable without a .qmbarch section, and one that is not there at all.
  const std::wstring plain = Wide(qmbtest::WindowsBinary("freestanding_probe.exe"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_EXE_FORMAT), Run(plain));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), Run(dir_ + L"missing.exe"));
}

}  // namespace
