// A fresh folder for one test under the system's temporary directory, removed with everything in
// it when the object goes: each file through the Win32 calls (attribute bits cleared, then
// DeleteFileW, so that read-only files go too and the host layer forgets their bits), then the
// folders. Both builds.
#pragma once
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include "support/files.h"

namespace qmbtest {

class TempDir {
 public:
  // The folder's name starts with `prefix` and a dash, then the process id and a counter.
  explicit TempDir(const std::string& prefix = "qmbtest") {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path candidate =
          base / (prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(counter++) + "-" + std::to_string(random() % 1000000));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = std::filesystem::canonical(candidate, ec).string();
      }
    }
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(path_, ec)) {
      if (!item.is_directory(ec) || item.is_symlink(ec)) files.push_back(item.path());
    }
    for (const std::filesystem::path& file : files) {
      SetFileAttributesW(WidePath(file).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(WidePath(file).c_str());
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder; empty when none could be made.
  const std::string& path() const { return path_; }
  // The folder in UTF-16 with a backslash behind it, for the Win32 calls of Windows-build tests.
  WString WideFolder() const { return WidePath(path_ + "\\"); }
  std::string File(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
  }
  WString Wide(const std::string& name) const { return WidePath(File(name)); }

 private:
  std::string path_;
};

}  // namespace qmbtest
