// Shared ground of the engine command line tests, in both builds: wide strings, the versioned
// fixture and its variants, Wine's own PE files, and a way to give the process a command line of
// the test's choosing. Folders, files and wide paths come from tests/support/.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cmdtest {

using Bytes = std::vector<uint8_t>;
using qmbtest::WString;

WString Wide(const std::u16string& text);
std::u16string U16(const WCHAR* text);            // up to the NUL; empty for null
std::u16string U16(const WCHAR* text, size_t n);  // exactly n units

Bytes Utf16Le(const std::u16string& text);

// The versioned fixture (an executable built with the launcher's version resource template), or
// an empty path when this build cannot reach it (host build without QMB_WINDOWS_DIR).
std::filesystem::path VersionedFixture();

// The fixture's bytes with `arguments` written into the Arguments slot (and nothing else changed).
Bytes FixtureWithArguments(const std::u16string& arguments);

// Wine's own i386 PE files (executables and libraries), sorted; empty when Wine is not installed.
std::vector<std::filesystem::path> WinePeFiles();
std::filesystem::path WinePeDir();

// Gives GetCommandLineW the text `command_line` until destroyed. On the host through the layer's
// control; on Windows by writing into the process's own command-line buffer, which must be long
// enough (a test-only device: GetCommandLineW returns that buffer every time).
class ScopedCommandLine {
 public:
  explicit ScopedCommandLine(const std::u16string& command_line);
  ~ScopedCommandLine();
  ScopedCommandLine(const ScopedCommandLine&) = delete;
  ScopedCommandLine& operator=(const ScopedCommandLine&) = delete;
  bool ok() const { return ok_; }

 private:
  WString saved_;
  bool ok_ = false;
};

}  // namespace cmdtest
