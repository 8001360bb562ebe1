// Where the Windows build's binaries are: beside the running test in the Windows build, in
// QMB_WINDOWS_BIN (the bin folder of QMB_WINDOWS_DIR) in a host build; empty when unknown.
#pragma once
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qmbtest {

inline std::string WindowsBinary(const std::string& name) {
#ifdef _WIN32
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + name;
#elif defined(QMB_WINDOWS_BIN)
  return std::string(QMB_WINDOWS_BIN) + "/" + name;
#else
  (void)name;
  return "";
#endif
}

}  // namespace qmbtest
