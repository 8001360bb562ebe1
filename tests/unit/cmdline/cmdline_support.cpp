// Shared ground of the engine command line tests (both builds).
#include "cmdline_support.h"

#include <algorithm>

#include "pack/version_resource.h"

#ifndef _WIN32
#include "qmb_test_cmdline.h"
#endif

namespace cmdtest {

namespace fs = std::filesystem;

// Converts between the tests' char16_t strings and the platform's WCHAR, builds variants of the
// versioned fixture, and swaps the process command line for a test. The conversions go unit by
// unit, so surrogate pairs pass through unchanged. A failure shows as an empty path, byte vector
// or list, or as ok() being false, and callers have to check for it.
WString Wide(const std::u16string& text) { return WString(text.begin(), text.end()); }

std::u16string U16(const WCHAR* text) {
  std::u16string out;
  if (text == nullptr) return out;
  for (; *text; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

// Does not stop at a NUL, so it can show the zeroed room behind a string; the caller must own n
// readable units.
std::u16string U16(const WCHAR* text, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(text[i]));
  return out;
}

Bytes Utf16Le(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

fs::path VersionedFixture() {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A result of MAX_PATH means the path was cut off, so it is treated as a failure.
  if (n == 0 || n >= MAX_PATH) return {};
  return fs::path(self).parent_path() / "qmb_versioned.exe";
#else
  return fs::path(QMB_VERSIONED_FIXTURE);
#endif
}

Bytes FixtureWithArguments(const std::u16string& arguments) {
  Bytes file = qmbtest::ReadBytes(VersionedFixture());
  const std::string error =
      qmb::pack::WriteVersionString(&file, u"000004b0", u"Arguments", arguments);
  if (!error.empty()) return {};
  return file;
}

fs::path WinePeDir() { return fs::path(QMB_WINE_PE_DIR); }

std::vector<fs::path> WinePeFiles() {
  std::vector<fs::path> files;
  if (WinePeDir().empty()) return files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(WinePeDir(), ec)) {
    const std::string ext = entry.path().extension().string();
    if ((ext == ".exe" || ext == ".dll") && entry.is_regular_file(ec))
      files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting keeps runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

#ifdef _WIN32
ScopedCommandLine::ScopedCommandLine(const std::u16string& command_line) {
  WCHAR* live = GetCommandLineW();
  saved_ = live;
  // A longer text would run past the known end of the buffer, so nothing is written and ok_ stays
  // false.
  if (command_line.size() > saved_.size()) return;
  std::copy(command_line.begin(), command_line.end(), live);
  live[command_line.size()] = 0;
  ok_ = U16(GetCommandLineW()) == command_line;
}

ScopedCommandLine::~ScopedCommandLine() {
  WCHAR* live = GetCommandLineW();
  std::copy(saved_.begin(), saved_.end(), live);
  live[saved_.size()] = 0;
}
#else
ScopedCommandLine::ScopedCommandLine(const std::u16string& command_line) {
  saved_ = GetCommandLineW();
  qmbtest::SetCommandLine(command_line);
  ok_ = true;
}

ScopedCommandLine::~ScopedCommandLine() {
  qmbtest::SetCommandLine(std::u16string(saved_.begin(), saved_.end()));
}
#endif

}  // namespace cmdtest
