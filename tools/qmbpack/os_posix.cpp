// The qmbpack program's operating-system layer on Linux: arguments are already UTF-8 bytes, the
// terminal test is isatty, the own path comes from /proc/self/exe.
#include <fnmatch.h>
#include <sys/stat.h>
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

bool IdentityOf(const std::string& path, FileIdentity* identity, bool* regular) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  identity->volume = static_cast<uint64_t>(st.st_dev);
  identity->index = static_cast<uint64_t>(st.st_ino);
  *regular = S_ISREG(st.st_mode);
  return true;
}

bool MatchGlob(const std::string& pattern, const std::string& text, bool pathname) {
  return fnmatch(pattern.c_str(), text.c_str(), pathname ? FNM_PATHNAME : 0) == 0;
}

}  // namespace qmbpack::os
