// A fresh directory for one test, removed with everything in it when the test ends (host build).
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <windows.h>

#include "qmb_platform_test.h"

namespace qmbtest {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qmbtest-XXXXXX").string();
    path_ = mkdtemp(templ.data()) ? templ : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::u16string Wide(const std::string& name) const { return WideFromUtf8(File(name)); }

 private:
  std::string path_;
};

}  // namespace qmbtest
