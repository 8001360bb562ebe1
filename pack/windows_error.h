// A Win32 error number in words, as the packaging library's Windows code reports it: the system's
// message without its closing full stop, then the number ("Access is denied (error 5)"). Part of
// the packaging library (pack/), Windows build only.
#pragma once
#include <windows.h>

#include <filesystem>
#include <string>

namespace qmb::pack {

inline std::string WindowsErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide(text != nullptr ? text : L"", n);
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.' ||
                           wide.back() == L' ')) {
    wide.pop_back();
  }
  const std::string utf8 = std::filesystem::path(wide).u8string();
  return (utf8.empty() ? std::string("error") : utf8) + " (error " + std::to_string(error) + ")";
}

}  // namespace qmb::pack
