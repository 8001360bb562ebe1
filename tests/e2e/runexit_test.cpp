// runexit.exe under Wine: the exit codes it reports are the children's, all 32 bits of them,
// where Wine's own exit status keeps only the low 8.
#include <gtest/gtest.h>

#include "support/wine_run.h"

namespace {

using qmbtest::RunWine;
using qmbtest::WindowsBinary;

TEST(RunExit, ReportsTheFull32BitExitCode) {
  struct Case {
    const char* argument;
    const char* printed;
  };
  const Case cases[] = {{"0", "0\n"},
                        {"7", "7\n"},
                        {"249", "249\n"},
                        {"256", "256\n"},  // 0 in 8 bits
                        {"-1", "4294967295\n"},
                        {"0x80000000", "2147483648\n"},
                        {"0xC0000135", "3221225781\n"}};
  for (const Case& c : cases) {
    const auto r = RunWine({WindowsBinary("runexit.exe"), "runexit.exe", "/exit", c.argument});
    EXPECT_EQ(0, r.status) << c.argument << ": " << r.err;
    EXPECT_EQ(c.printed, r.out) << c.argument;
  }
}

TEST(RunExit, PassesTheCommandLineOnAndReportsStartFailures) {
  // The rest of the command line is the child's, and the child shares the standard handles: the
  // inner runexit prints its child's code, then the outer one prints the inner one's 0.
  const auto r =
      RunWine({WindowsBinary("runexit.exe"), "runexit.exe", "runexit.exe", "/exit", "0x1FF"});
  EXPECT_EQ("511\n0\n", r.out) << r.err;
  const auto missing = RunWine({WindowsBinary("runexit.exe"), "no_such_program.exe"});
  EXPECT_EQ(2, missing.status);
  EXPECT_EQ("", missing.out);
  EXPECT_NE(std::string::npos, missing.err.find("cannot start the process: error 2"))
      << missing.err;
}

}  // namespace
