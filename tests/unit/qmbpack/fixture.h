// Inputs for the qmbpack tests, made in memory so that the host tests need no Windows build: a
// launcher (a 32-bit GUI executable whose resource section holds the launcher's version resource
// template, every value in its fixed slot), an engine library (a 32-bit DLL exporting
// _QmbMainW@8), PE files with chosen fixed versions, and payload data that looks like binaries
// and text. Also the way the tests run qmbpack and other programs.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qmbpack_test {

// The launcher: .text, .rsrc with the version resource (RT_VERSION 1, language neutral), .reloc.
// `extra_strings` more strings follow the template's in its string table (keys "X1", "X2", ...,
// each value "vN"), the section grown to hold them.
std::vector<uint8_t> MakeLauncher(size_t extra_strings = 0);

// The engine library: .text, .edata exporting `export_name`, .reloc; a DLL unless `dll` is false.
std::vector<uint8_t> MakeEngine(const std::string& export_name = "_QmbMainW@8", bool dll = true);

// A DLL whose version resource's fixed part holds the given versions (MS << 32 | LS).
std::vector<uint8_t> MakeVersioned(uint64_t file_version, uint64_t product_version);

// `size` bytes that compress like a mix of machine code and text.
std::vector<uint8_t> MixedBytes(size_t size, uint32_t seed);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `args` (the program's path first) with the extra environment, standard input from
// /dev/null, and waits; both outputs are collected.
RunResult Run(const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env = {});

// Runs the qmbpack under test with `args` (and the extra environment).
RunResult Qmbpack(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {});

// The files in `folder` whose names end in ".tmp" (left-over temporary output).
std::vector<std::string> TemporaryFiles(const std::string& folder);

}  // namespace qmbpack_test
