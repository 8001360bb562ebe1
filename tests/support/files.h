// Whole files for the tests of both builds: the one reader and the one writer of bytes, and a path
// as the Win32 calls take it. Paths are std::filesystem paths (a std::string converts to one).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

namespace qmbtest {

using WString = std::basic_string<WCHAR>;

// The file's bytes; empty when it cannot be read.
inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `size` bytes at `data` to `path`, replacing it; false when that failed.
[[nodiscard]] inline bool WriteBytes(const std::filesystem::path& path, const void* data,
                                     size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  return static_cast<bool>(out);
}

[[nodiscard]] inline bool WriteBytes(const std::filesystem::path& path,
                                     const std::vector<uint8_t>& bytes) {
  return WriteBytes(path, bytes.data(), bytes.size());
}

// Writes `text` to `path`, replacing it; false when that failed.
[[nodiscard]] inline bool WriteText(const std::filesystem::path& path, const std::string& text) {
  return WriteBytes(path, text.data(), text.size());
}

// The path in UTF-16, as CreateFileW and the core take it.
inline WString WidePath(const std::filesystem::path& path) {
  const std::u16string units = path.u16string();
  return WString(units.begin(), units.end());
}

}  // namespace qmbtest
