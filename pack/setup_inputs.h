// The two inputs of a setup executable that are read whole: the launcher (its headers and
// version resource change) and the engine library (checked, then read again by the container
// writer). Each is read into memory with a size limit and checked for what a setup executable
// needs of it. Part of the packaging library (pack/).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qmb::pack {

constexpr char kEngineExport[] = "_QmbMainW@8";
constexpr uint64_t kMaxLauncherFile = 256ull << 20;
constexpr uint64_t kMaxEngineFile = 256ull << 20;

// The whole of the regular file `path`, at most `limit` bytes, for `what` ("a launcher"). Returns
// an empty string, else "\"path\": <what is wrong>" (no such file, not a regular file, too large,
// cannot be read with the system's reason, changed while it was read).
std::string ReadInputFile(const std::string& path, uint64_t limit, const char* what,
                          std::vector<uint8_t>* bytes);

// The launcher: a 32-bit PE executable (not a DLL) with a version resource that has a PackageCode
// slot, and neither container section yet. Returns an empty string, else what is wrong.
std::string CheckLauncher(const std::vector<uint8_t>& launcher);

// The engine library: a 32-bit PE DLL that exports kEngineExport. Returns an empty string, else
// what is wrong.
std::string CheckEngineLibrary(const std::vector<uint8_t>& engine);

}  // namespace qmb::pack
