// Running a program of the Windows build under Wine from a host test: through cmake/wine-run.sh
// (the Windows build's prefix, no display, a time-out), with extra environment variables, its
// standard output and error captured. Host build only, in tests given a Windows build:
// QMB_WINE_RUN, QMB_WINDOWS_BIN and QMB_WINE_PREFIX are set by the CMakeLists of the tests that use
// it (tests/e2e/, tests/unit/qmbpack/).
#pragma once
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/windows_files.h"

namespace qmbtest {

struct WineResult {
  int status = -1;  // the exit status of wine-run.sh (8 bits; 124 or 137 after the time-out)
  std::string out;
  std::string err;
};

// A host path as Wine's Z: drive shows it.
inline std::string WinPath(const std::string& host_path) {
  std::string path = "Z:" + host_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// "Qmb", eight upper-case hexadecimal digits, ".dll".
inline bool IsEngineFileName(const std::string& name) {
  if (name.size() != 15 || name.compare(0, 3, "Qmb") != 0 || name.compare(11, 4, ".dll") != 0)
    return false;
  for (size_t i = 3; i < 11; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) ||
        std::islower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// Runs `args` (the program first: a host path to a .exe, or a name Wine finds) in `workdir`
// (empty: the Windows build's folder of binaries) and waits for it.
inline WineResult RunWine(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {},
                          int timeout_seconds = 120, const std::string& workdir = "") {
  std::vector<std::string> command = {QMB_WINE_RUN};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> all_env = {
      {"QMB_WINE_PREFIX", QMB_WINE_PREFIX}, {"QMB_WINE_TIMEOUT", std::to_string(timeout_seconds)}};
  all_env.insert(all_env.end(), env.begin(), env.end());
  ChildResult child = RunChild(command, all_env, workdir.empty() ? QMB_WINDOWS_BIN : workdir);
  WineResult result;
  result.status = child.status;
  result.out = std::move(child.out);
  result.err = std::move(child.err);
  return result;
}

}  // namespace qmbtest
