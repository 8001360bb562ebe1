// Host Win32 layer: GetCommandLineW, the host process's own arguments as one line until the test
// controls set another, and the settings it shares with GetSystemDirectoryW.
#include <stdio.h>

#include "internal.h"
#include "state.h"

namespace {

// The host's arguments from /proc/self/cmdline, joined as a Windows command line would hold them.
std::u16string HostCommandLine() {
  std::string raw;
  if (FILE* f = fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
    fclose(f);
  }
  std::string line;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    const std::string arg = raw.substr(start, end - start);
    if (!line.empty()) line += ' ';
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    line += quote ? "\"" + arg + "\"" : arg;
    start = end + 1;
  }
  return qmbplat::WideFromUtf8(line);
}

}  // namespace

namespace qmbplat {

SystemState& System() {
  static SystemState* state = [] {
    SystemState* s = new SystemState;
    s->system_directory = kDefaultSystemDirectory;
    return s;
  }();
  return *state;
}

}  // namespace qmbplat

LPWSTR GetCommandLineW(void) {
  qmbplat::Note(qmbplat::Call::GetCommandLineW, "");
  qmbplat::SystemState& s = qmbplat::System();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.command_line_set) {
    s.command_line = HostCommandLine();
    s.command_line_set = true;
  }
  return s.command_line.data();
}
