// What the qmbpack program needs of the operating system and differs between Linux and Windows:
// its arguments as UTF-8, whether an output stream is a console, console output of any text, and
// the path of its own executable. Part of the qmbpack tool (tools/qmbpack/); os_posix.cpp and
// os_windows.cpp implement it, CMake compiles one of them. The file-system side is pack/os.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qmbpack::os {

// Call first in main. Returns the program's arguments (its own name first) as UTF-8: on Windows
// from the UTF-16 command line, whatever the code page. On Windows it also makes standard output
// and standard error, where they are consoles, show UTF-8 text as what it says (written to the
// console as UTF-16); to a pipe or a file they stay UTF-8 bytes.
std::vector<std::string> Start(int argc, char** argv);

// Whether `stream` (stdout or stderr) was a terminal or console when the program started. A file,
// a pipe or the null device is none.
bool IsConsole(std::FILE* stream);

// The full path of the running executable, UTF-8; empty when the system does not say.
std::string ExecutablePath();

// Where an installation keeps the launcher, relative to the folder of the executable:
// "../share/qmb/loader.exe" on Linux, "share/qmb/loader.exe" on Windows.
const char* InstalledLauncher();

}  // namespace qmbpack::os
