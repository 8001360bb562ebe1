// Finding the default launcher from the tool's own path.
#include "tools/qmbpack/launcher_path.h"

#include <filesystem>
#include <fstream>

#include "tools/qmbpack/os.h"

namespace qmbpack {
namespace fs = std::filesystem;

// Looks for the launcher in two places, the installed path relative to the tool's folder and then
// the path named in the pointer file; FindEngine builds on the result to look for the engine in
// the launcher's folder. Both functions return an empty path when nothing is found and set
// `*where` in either case, so `where` must not be null.
std::string FindLauncher(std::string* where) {
  const std::string self = os::ExecutablePath();
  if (self.empty()) {
    *where = "the path of qmbpack itself is not known";
    return "";
  }
  const fs::path folder = fs::u8path(self).parent_path();
  // With an error code, is_regular_file returns false instead of throwing when a path cannot be
  // examined.
  std::error_code error;
  const fs::path installed = (folder / fs::u8path(os::InstalledLauncher())).lexically_normal();
  if (fs::is_regular_file(installed, error)) {
    *where = "installed beside qmbpack";
    return installed.u8string();
  }
  const fs::path pointer = folder / kLauncherPointer;
  std::ifstream in(pointer);
  std::string line;
  // A pointer file that yields a line settles the search; a missing or empty one falls through to
  // the last message.
  if (in && std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    fs::path named = fs::u8path(line);
    if (named.is_relative()) named = folder / named;
    named = named.lexically_normal();
    if (fs::is_regular_file(named, error)) {
      *where = "named by " + pointer.u8string();
      return named.u8string();
    }
    *where = "\"" + named.u8string() + "\", named by " + pointer.u8string() + ", does not exist";
    return "";
  }
  *where = "no launcher at \"" + installed.u8string() + "\"";
  return "";
}

std::string FindEngine(std::string* where) {
  std::string launcher_where;
  const std::string launcher = FindLauncher(&launcher_where);
  if (launcher.empty()) {
    *where = "no launcher to find it beside: " + launcher_where;
    return "";
  }
  const fs::path engine = fs::u8path(launcher).parent_path() / kDefaultEngine;
  std::error_code error;
  if (!fs::is_regular_file(engine, error)) {
    *where = "no \"" + engine.u8string() + "\" beside the launcher";
    return "";
  }
  *where = "beside the launcher, " + launcher_where;
  return engine.u8string();
}

}  // namespace qmbpack
