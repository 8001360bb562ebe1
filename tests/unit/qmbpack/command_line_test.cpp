// qmbpack's command line as a whole: a missing or unknown command, the help of every command,
// --version, standard output that cannot be written, and an exception that escapes a command as
// one line and exit code 1. The cases run
// against the host qmbpack (suffix /host) and the Windows build's qmbpack.exe under Wine (/wine,
// skipped without a Windows build).
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

#include "pack/pe_image.h"
#include "pack/pe_resources.h"
#include "pack/version_resource.h"
#include "support/tool_fixture.h"
#include "tools/qmbpack/commands.h"

namespace {

namespace fs = std::filesystem;
namespace pack = qmb::pack;
using qmbtest::Bytes;
using qmbtest::Contains;
using qmbtest::kPackageId;
using qmbtest::Lines;
using qmbtest::Qmbpack;
using qmbtest::ReadBytes;
using qmbtest::RunResult;
using qmbtest::Section;
using qmbtest::TemporaryFiles;
using qmbtest::Text;
using qmbtest::WriteBytes;

class CommandLine : public qmbtest::Tool {};
QMB_TOOL_BINARIES(CommandLine);

// ---- the command list ---------------------------------------------------------------------------

TEST_P(CommandLine, UsageErrorsExitWithTwo) {
  const std::string out = Built();
  ExpectUsageErrors(
      {
          {{}, "qmbpack: give a command: build, info"},
          {{"frobnicate"}, "qmbpack: unknown command \"frobnicate\"; the commands are build, info"},
          {{"--bogus"}, "unknown option \"--bogus\"; give a command first"},
      },
      out);
}

TEST_P(CommandLine, EveryCommandHasHelp) {
  for (const char* command :
       {"", "build", "info", "list", "extract", "verify", "args", "version-args"}) {
    std::vector<std::string> args;
    if (*command) args.push_back(command);
    args.push_back("--help");
    const RunResult r = Qmbpack(args);
    EXPECT_EQ(0, r.status) << command;
    EXPECT_TRUE(Contains(r.out, "Usage: qmbpack ")) << command;
    EXPECT_TRUE(Contains(r.out, "Example: qmbpack ")) << command;
    EXPECT_TRUE(Contains(r.out, "Exit codes")) << command;
    for (const char* noise : {"in [", "Excludes:", "REQUIRED", ":INT", "=6"}) {
      EXPECT_FALSE(Contains(r.out, noise)) << command << ": " << noise << "\n" << r.out;
    }
    EXPECT_EQ('\n', r.out.back()) << command;
    // Every line within 100 columns; every option and argument says its default (or that it is
    // required, or repeatable), its description going on in lines indented to its column.
    std::istringstream lines(r.out);
    std::vector<std::string> entries;
    bool listing = false;  // among the options and arguments
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 100u) << command << ": " << line;
      if (line == "Options:" || line == "Arguments:") listing = true;
      if (line == "Commands:" || line.empty()) listing = false;
      if (!listing || line.compare(0, 2, "  ") != 0) continue;
      if (line[2] != ' ') {
        entries.push_back(line);
      } else if (!entries.empty()) {
        entries.back() += line;
      }
    }
    for (const std::string& entry : entries) {
      if (Contains(entry, "--help") || Contains(entry, "--version")) continue;
      EXPECT_TRUE(Contains(entry, "default") || Contains(entry, "required") ||
                  Contains(entry, "repeatable"))
          << command << ": " << entry;
    }
  }
  const RunResult r = Qmbpack({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(Contains(r.out, "qmbpack "));
}

// Standard output that cannot be written (here /dev/full, as a full disk) is a failure of every
// command that prints: exit 1 and one line with the reason, never a silent exit 0.
TEST_P(CommandLine, StandardOutputThatCannotBeWrittenIsAFailure) {
  const std::string out = Built();
  const std::vector<std::vector<std::string>> commands = {
      {"list", out},
      {"list", "--json", out},
      {"info", out},
      {"info", "--json", out},
      {"verify", out},
      {"verify", "--json", out},
      {"extract", out, "--all", "-d", dir_.File("x")},
      {"args", out},
      {"version-args", out},
      {"--help"},
      {"list", "--help"},
      {"--version"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
    std::vector<std::string> args = {"sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    for (const std::string& a : qmbtest::QmbpackCommand()) args.push_back(a);
    args.insert(args.end(), command.begin(), command.end());
    const RunResult r = qmbtest::Run(args, qmbtest::QmbpackEnvironment());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(
        Contains(r.err, "qmbpack: standard output: cannot be written: No space left on device"))
        << r.err;
  }
}

TEST_P(CommandLine, TheWindowsBinaryNamesItsVersionAndCarriesAManifest) {
  if (!OnWine()) GTEST_SKIP() << "the host binary has no PE resources";
  const std::vector<uint8_t> exe = ReadBytes(qmbtest::QmbpackCommand().back());
  // The version resource holds the version that --version prints, in both forms.
  const RunResult version = Qmbpack({"--version"});
  ASSERT_EQ(0u, version.out.find("qmbpack ")) << version.out;
  const std::string number = version.out.substr(8, version.out.find('\n') - 8);
  std::u16string text;
  ASSERT_EQ("", pack::ReadVersionString(exe, u"040904b0", u"FileVersion", &text));
  EXPECT_EQ(std::u16string(number.begin(), number.end()), text);
  uint64_t product = 0, file = 0, expected = 0;
  ASSERT_TRUE(pack::ReadFixedVersion(exe, &product, &file));
  ASSERT_TRUE(pack::ParseVersionNumber(number, &expected));
  EXPECT_EQ(expected, file);
  EXPECT_EQ(expected, product);
  // The manifest, RT_MANIFEST 1: the tool runs as its user and may take long paths.
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(exe, &image));
  std::vector<pack::PeResource> resources;
  ASSERT_EQ("", pack::ReadResources(exe, image, &resources));
  const pack::PeResource* manifest = pack::PickPeResource(resources, pack::kRtManifest, 1);
  ASSERT_NE(nullptr, manifest);
  const std::string xml(exe.begin() + manifest->data_offset,
                        exe.begin() + manifest->data_offset + manifest->size);
  EXPECT_TRUE(Contains(xml, "level=\"asInvoker\"")) << xml;
  EXPECT_TRUE(Contains(xml, "<longPathAware")) << xml;
}

TEST(ToolGuard, AnEscapingExceptionIsOneLineAndExitOne) {
  struct Case {
    const char* what;
    std::function<int()> command;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"out of memory", []() -> int { throw std::bad_alloc(); }, 1, "qmbpack: not enough memory\n"},
      {"a standard exception", []() -> int { throw std::length_error("vector::reserve"); }, 1,
       "qmbpack: unexpected failure: vector::reserve\n"},
      {"anything else", []() -> int { throw 42; }, 1, "qmbpack: unexpected failure\n"},
      {"no exception", [] { return 2; }, 2, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const int status = qmbpack::RunGuarded(c.command);
    EXPECT_EQ(c.status, status) << c.what;
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr()) << c.what;
  }
}

}  // namespace
