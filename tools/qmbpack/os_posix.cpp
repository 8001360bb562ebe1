// The qmbpack program's operating-system layer on Linux: arguments are already UTF-8 bytes, the
// terminal test is isatty, the own path comes from /proc/self/exe.
#include <unistd.h>

#include <climits>

#include "tools/qmbpack/os.h"

namespace qmbpack::os {

std::vector<std::string> Start(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool IsConsole(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

std::string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return "";
  return std::string(path, static_cast<size_t>(n));
}

const char* InstalledLauncher() { return "../share/qmb/loader.exe"; }

}  // namespace qmbpack::os
