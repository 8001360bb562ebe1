// Shared ground of the payload library's tests: a tree with nested and empty folders, non-ASCII
// names, blanks, an empty file and files of a few chunks; its setup file written to a test folder;
// and the tree read back from a folder (bytes, times, attributes). Both builds.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "support/files.h"
#include "support/payload_setup.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

namespace paytest {

using Bytes = std::vector<uint8_t>;
using qmbtest::CodeLikeBytes;
using qmbtest::NoiseBytes;
using qmbtest::TempDir;
using qmbtest::Tree;
using qmbtest::WString;

// The tree of most tests. Files: 0 a code-like file of two chunks and a bit, 1 an empty file,
// 2 a read-only hidden file under a non-ASCII folder, 3 noise of three chunks at the top.
inline Tree StandardTree() {
  Tree tree;
  tree.folders = {{"bin"},
                  {"docs", FILE_ATTRIBUTE_DIRECTORY, 0x01D7000000000000ull},
                  {"docs/leer"},
                  {"\xC3\x9Cn\xC3\xAF c\xC3\xB6"
                   "d\xC3\xA9"}};
  tree.files = {
      {"bin/tool.exe", CodeLikeBytes(140000, 1)},
      {"docs/empty file.dat", {}},
      {"\xC3\x9Cn\xC3\xAF c\xC3\xB6"
       "d\xC3\xA9/blank name.txt",
       CodeLikeBytes(500, 1), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
      {"top.bin", NoiseBytes(3 * 65536 + 7, 5)},
  };
  tree.product_name = "Product \xE2\x84\xA2";
  tree.product_version = "2.5.1";
  tree.install_dir = "%ProgramFiles%\\Product";
  tree.has_run = true;
  tree.run_flags = MANIFEST_RUN_NO_WAIT;
  tree.run_program = "bin/tool.exe";
  tree.run_arguments = "--first \"a b\"";
  return tree;
}

// The setup file of `tree` in `dir`, as "setup.exe"; its wide path.
inline WString WriteSetup(const TempDir& dir, const Tree& tree,
                          const qmbtest::SetupOptions& options = {},
                          const std::string& name = "setup.exe") {
  std::string error;
  const Bytes container = qmbtest::PayloadContainer(tree, options, &error);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(qmbtest::WriteBytes(dir.File(name), qmbtest::SetupFile(container)));
  return dir.Wide(name);
}

inline std::string Narrow(LPCWSTR text) {
  std::u16string units;
  for (const WCHAR* p = text; *p; ++p) units += static_cast<char16_t>(*p);
  return std::filesystem::path(units).u8string();
}

struct Found {
  bool folder = false;
  Bytes data;
  DWORD attributes = 0;
  uint64_t last_write = 0;
};

inline uint64_t LastWriteOf(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(qmbtest::WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
}

// A path that the Win32 calls take at any length: `\\?\` before a drive path, `\` between
// components; a host path stays as it is.
inline std::string LongForm(std::string path) {
  if (path.size() < 2 || path[1] != ':') return path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return "\\\\?\\" + path;
}

// Everything below `root`, by relative path with `/`.
inline std::map<std::string, Found> ReadTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, Found> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(fs::u8path(root), ec)) {
    Found f;
    f.folder = entry.is_directory();
    if (!f.folder) f.data = qmbtest::ReadBytes(entry.path());
    f.attributes = GetFileAttributesW(qmbtest::WidePath(entry.path()).c_str());
    f.last_write = LastWriteOf(entry.path());
    std::string relative = fs::relative(entry.path(), fs::u8path(root)).generic_u8string();
    found[relative] = f;
  }
  return found;
}

// The names directly in `folder`.
inline std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(folder), ec))
    names.push_back(entry.path().filename().u8string());
  std::sort(names.begin(), names.end());
  return names;
}

// Checks that `root` holds exactly `tree`: folders, bytes, times, the attributes that matter.
inline void ExpectTree(const Tree& tree, const std::string& root) {
  const auto found = ReadTree(root);
  EXPECT_EQ(found.size(), tree.folders.size() + tree.files.size());
  for (const auto& folder : tree.folders) {
    auto it = found.find(folder.path);
    ASSERT_NE(it, found.end()) << folder.path;
    EXPECT_TRUE(it->second.folder) << folder.path;
    EXPECT_EQ(it->second.last_write, folder.last_write) << folder.path;
  }
  for (const auto& file : tree.files) {
    auto it = found.find(file.path);
    ASSERT_NE(it, found.end()) << file.path;
    EXPECT_FALSE(it->second.folder) << file.path;
    EXPECT_TRUE(it->second.data == file.data) << file.path;
    EXPECT_EQ(it->second.last_write, file.last_write) << file.path;
    const DWORD bits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    EXPECT_EQ(it->second.attributes & bits, file.attributes & bits) << file.path;
  }
}

// Checks `tree` below `root` through the Win32 calls alone, on paths of any length: every folder
// is one, every file has its bytes and time.
inline void ExpectTreeByWin32(const Tree& tree, const std::string& root) {
  for (const auto& folder : tree.folders) {
    const WString path =
        qmbtest::WidePath(std::filesystem::u8path(LongForm(root + "/" + folder.path)));
    EXPECT_EQ(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY))
        << folder.path;
  }
  for (const auto& file : tree.files) {
    const WString path =
        qmbtest::WidePath(std::filesystem::u8path(LongForm(root + "/" + file.path)));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << file.path;
    Bytes data(file.data.size() + 1);
    DWORD got = 0;
    ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &got, nullptr);
    data.resize(got);
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    EXPECT_TRUE(data == file.data) << file.path;
    EXPECT_EQ(
        (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime,
        file.last_write)
        << file.path;
  }
}

// Opens the setup at `path`, failing the test when it does not open.
struct Opened {
  Payload* payload = nullptr;
  explicit Opened(const WString& path) { EXPECT_EQ(PayloadOpen(path.c_str(), &payload), 0u); }
  ~Opened() {
    if (payload != nullptr) PayloadClose(payload);
  }
};

}  // namespace paytest
