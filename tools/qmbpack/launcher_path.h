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

// The setup engine that qmbpack puts into setups when no --engine is given.
constexpr const char* kDefaultEngine = "QMBSETUP.DLL";

// The default engine: kDefaultEngine in the folder of the launcher that FindLauncher finds (an
// installation keeps both in one folder; a build tree's Windows build makes both in one folder).
// Empty, with `*where` saying where it looked, when there is none.
std::string FindEngine(std::string* where);

}  // namespace qmbpack
