// The launcher that qmbpack takes when no --launcher is given: the one installed beside the tool
// (os::InstalledLauncher), else the one a build tree names in "qmbpack-launcher.txt" beside the
// executable (written when the build is configured). Part of the qmbpack tool (tools/qmbpack/).
#pragma once
#include <string>

namespace qmbpack {

// The name of the file beside a build tree's qmbpack that names its launcher: one line, a path,
// relative to the file's folder unless absolute.
constexpr const char* kLauncherPointer = "qmbpack-launcher.txt";

// The path of the launcher to use, UTF-8, and in `*where` how it was found ("installed beside
// qmbpack", "named by <file>"). Empty, with `*where` saying where it looked, when there is none.
std::string FindLauncher(std::string* where);

}  // namespace qmbpack
