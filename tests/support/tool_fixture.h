// The qmbpack tests' fixture (host build): inputs made in memory, so that the host tests need no
// Windows build (a launcher whose resource section holds the launcher's version resource template,
// every value in its fixed slot; an engine library exporting _QmbMainW@8; PE files with chosen
// fixed versions; payload data that looks like binaries and text), the way the tests run qmbpack
// (the host program, or the Windows build's qmbpack.exe under Wine) and other programs, the
// checks the command tests share, and `Tool`, the GoogleTest fixture of a folder with a launcher,
// an engine and a payload that every command test starts from.
//
// The sources that use it define QMBPACK_BIN (the host qmbpack) and, with a Windows build,
// QMB_WINE_RUN, QMB_WINDOWS_BIN and QMB_WINE_PREFIX.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "container/format.h"
#include "pack/pe_image.h"
#include "pack/setup_build.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

namespace qmbtest {

// ---- inputs -------------------------------------------------------------------------------------

// The launcher: .text, .rsrc with the version resource (RT_VERSION 1, language neutral), .reloc.
// `extra_strings` more strings follow the template's in its string table (keys "X1", "X2", ...,
// each value "vN"), the section grown to hold them.
std::vector<uint8_t> MakeLauncher(size_t extra_strings = 0);

// The engine library: .text, .edata exporting `export_name`, .reloc; a DLL unless `dll` is false.
std::vector<uint8_t> MakeEngine(const std::string& export_name = "_QmbMainW@8", bool dll = true);

// A DLL whose version resource's fixed part holds the given versions (MS << 32 | LS).
std::vector<uint8_t> MakeVersioned(uint64_t file_version, uint64_t product_version);

// A build request over the files `launcher` and `engine`: the engine entry made from the file
// (attributes 5), no payload yet, the package id kPackageId, and both containers' dictionaries
// `dictionary` bytes. An empty string, or what went wrong.
std::string StartSetupRequest(const std::string& launcher, const std::string& engine,
                              uint32_t dictionary, qmb::pack::SetupRequest* request);

// The same PE file with its headers moved 0x1000 bytes further in (behind the DOS header), so
// that its section table lies beyond the first 0x1000 bytes, where the launcher never looks.
std::vector<uint8_t> HeadersMovedPastTheFirstPage(const std::vector<uint8_t>& pe);

std::vector<uint8_t> Bytes(const std::string& s);
std::string Text(const std::vector<uint8_t>& bytes);
size_t Lines(const std::string& text);
bool Contains(const std::string& text, const std::string& part);

// ---- programs -----------------------------------------------------------------------------------

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `args` (the program's path first) with the extra environment, standard input from
// /dev/null, in `workdir` (empty: the test's own), and waits; both outputs are collected.
RunResult Run(const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env = {},
              const std::string& workdir = "");

// Which qmbpack Qmbpack runs: the host program, or the Windows build's qmbpack.exe under Wine
// (through cmake/wine-run.sh, in the Windows build's prefix). The host program unless changed.
enum class Binary { kHost, kWine };
void UseBinary(Binary binary);
// Whether this test program knows a Windows build whose qmbpack.exe exists.
bool WineBinaryAvailable();
// The command that starts the qmbpack in use, its arguments to follow, and the environment it
// needs besides the test's own.
std::vector<std::string> QmbpackCommand();
std::vector<std::pair<std::string, std::string>> QmbpackEnvironment();

// Runs the qmbpack in use with `args` (and the extra environment), in `workdir` as Run does.
RunResult Qmbpack(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {},
                  const std::string& workdir = "");

// The files in `folder` whose names end in ".tmp" (left-over temporary output).
std::vector<std::string> TemporaryFiles(const std::string& folder);

// ---- what the command tests read back -----------------------------------------------------------

// The package id of the fixture's builds.
constexpr char kPackageId[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// The id map's names by id, its escapes undone.
std::map<std::string, std::string> ReadIdMapFile(const std::string& path);

// Whether `text` is one JSON document, by Python's parser (`scratch` is a file to write it to).
bool ValidJson(const std::string& text, const std::string& scratch);

// Valid UTF-8 by the table of RFC 3629, written out independently of the tool's decoder.
bool ValidUtf8(const std::string& text);

// The first control character (C0 but the line feed, DEL, C1 as UTF-8) in `text`, or npos.
size_t FirstControl(const std::string& text);

// What the launcher's reader finds in the container at `offset` of `path`.
struct ReadBack {
  DWORD open = 0;
  ContainerHeader header{};
  std::vector<EntryHeader> entries;
};
ReadBack ReadContainer(const std::string& path, uint32_t offset);

// The section named `name`, or null.
const qmb::pack::PeSection* Section(const qmb::pack::PeImage& image, const std::string& name);

// ---- the fixture --------------------------------------------------------------------------------

// A folder with a launcher (loader.exe), an engine (QMB.DLL, last written at 1650000000), a
// licence file and a payload folder of five files (a text, an empty file, a versioned DLL, mixed
// data and 80,000 bytes that do not compress), run against the binary of the test's parameter.
class Tool : public ::testing::TestWithParam<Binary> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The build command line with small dictionaries unless `defaults`.
  std::vector<std::string> BuildArgs(const std::string& output, bool defaults = false) const;
  // Builds `name` in the folder from BuildArgs; the build must succeed.
  std::string Built(const std::string& name = "setup.exe");
  // The same setup as Built, made by the packaging library without a manifest (as setups of
  // earlier builds are): the payload's names are in the id map (ids.txt) alone.
  std::string BuiltWithoutManifest(const std::string& name = "setup.exe");
  // The payload's files by id, from the id map of the last build.
  std::map<std::string, std::string> IdMap() const;
  bool OnWine() const { return GetParam() == Binary::kWine; }

  // A command line that is wrong in itself: exit 2 and one line "qmbpack: ..." holding `message`.
  struct UsageCase {
    std::vector<std::string> args;
    std::string message;     // part of the one line on standard error
    bool host_only = false;  // a Windows command line is UTF-16: it cannot carry bad UTF-8
  };
  // Runs each case and checks its refusal; `untouched` (a file the cases name) keeps its bytes,
  // and no file "-" or x.exe (the output of the build cases) appears.
  void ExpectUsageErrors(const std::vector<UsageCase>& cases, const std::string& untouched);

  TempDir dir_;
  std::string launcher_, engine_, license_, payload_;
};

// The test name's suffix: "host" or "wine".
std::string BinaryName(const ::testing::TestParamInfo<Binary>& which);

}  // namespace qmbtest

// Runs every test of the fixture `suite` (a class derived from qmbtest::Tool) against both
// binaries.
#define QMB_TOOL_BINARIES(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Binaries, suite,                                                   \
                           ::testing::Values(qmbtest::Binary::kHost, qmbtest::Binary::kWine), \
                           qmbtest::BinaryName)
