// Running a program of the Windows build under Wine from a host test: through cmake/wine-run.sh
// (the Windows build's prefix, no display, a time-out), with extra environment variables, its
// standard output and error captured. Host build of the end-to-end tests only: QMB_WINE_RUN,
// QMB_WINDOWS_BIN and QMB_WINE_PREFIX are set by tests/e2e/CMakeLists.txt.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace qmbe2e {

struct WineResult {
  int status = -1;  // the exit status of wine-run.sh (8 bits; 124 or 137 after the time-out)
  std::string out;
  std::string err;
};

// A file of the Windows build's bin folder.
inline std::string WindowsBinary(const std::string& name) { return std::string(QMB_WINDOWS_BIN) + "/" + name; }

// Runs `args` (the program first: a host path to a .exe, or a name Wine finds) and waits for it.
inline WineResult RunWine(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {},
                          int timeout_seconds = 120) {
  std::vector<std::string> command = {QMB_WINE_RUN};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> all_env = {
      {"QMB_WINE_PREFIX", QMB_WINE_PREFIX}, {"QMB_WINE_TIMEOUT", std::to_string(timeout_seconds)}};
  all_env.insert(all_env.end(), env.begin(), env.end());
  qmbtest::ChildResult child = qmbtest::RunChild(command, all_env, QMB_WINDOWS_BIN);
  WineResult result;
  result.status = child.status;
  result.out = std::move(child.out);
  result.err = std::move(child.err);
  return result;
}

}  // namespace qmbe2e
