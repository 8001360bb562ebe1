// The setup engine's command line as the launcher hands it over: the program token, the
// arguments, the trailing /d:"setup path"; the switches the engine knows and what it passes on.
// The text helpers the log is written with.
#include <gtest/gtest.h>

#include <string>

#include "installer/args.h"
#include "installer/text.h"

namespace {

using WString = std::basic_string<WCHAR>;

WString W(const std::u16string& s) { return WString(s.begin(), s.end()); }
std::u16string U(const WCHAR* p) {
  return p ? std::u16string(p, p + WString(p).size()) : std::u16string(u"<null>");
}

struct Parsed {
  DWORD error;
  SetupArgs args;
};

Parsed Parse(const std::u16string& line) {
  Parsed p = {};
  const WString wide = W(line);
  p.error = ParseSetupArgs(wide.c_str(), &p.args);
  return p;
}

constexpr char16_t kTail[] = u" /d:\"C:\\Temp\\setup.exe\"";

TEST(SetupArgs, SwitchesAndWhatIsPassedOn) {
  struct Case {
    std::u16string arguments;  // between the program token and the launcher's /d:
    bool silent, verify;
    std::u16string folder, log, passed;
    DWORD passed_count;
  };
  const Case cases[] = {
      {u"", false, false, u"<null>", u"<null>", u"", 0},
      {u"/S", true, false, u"<null>", u"<null>", u"", 0},
      {u"/s /verify", true, true, u"<null>", u"<null>", u"", 0},
      // Quoted /D=, both ways, with blanks; later arguments still count.
      {u"\"/D=C:\\Program Files\\My App\" --tag=x", false, false, u"C:\\Program Files\\My App",
       u"<null>", u"--tag=x", 1},
      {u"/D=\"C:\\My App\" /S", true, false, u"C:\\My App", u"<null>", u"", 0},
      // Unquoted /D= takes the rest up to the /d:, blanks inside, trailing blanks dropped.
      {u"/S /D=C:\\Program Files\\My App /x  ", true, false, u"C:\\Program Files\\My App /x",
       u"<null>", u"", 0},
      {u"/D=%ProgramFiles%\\App", false, false, u"%ProgramFiles%\\App", u"<null>", u"", 0},
      // A later switch replaces an earlier one.
      {u"/LOG=a.log \"/LOG=C:\\x y\\b.log\" /D=\"C:\\one\" /D=C:\\two", false, false, u"C:\\two",
       u"C:\\x y\\b.log", u"", 0},
      // Unknown arguments pass on as they stood, quotes kept, one blank between them.
      {u"  --first   \"two words\"\t/Sx /verify2 /DIR=C:\\x  ", false, false, u"<null>", u"<null>",
       u"--first \"two words\" /Sx /verify2 /DIR=C:\\x", 5},
      // A quoted switch is still the switch.
      {u"\"/S\"", true, false, u"<null>", u"<null>", u"", 0},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(u"\"C:\\Temp\\setup.exe\" " + c.arguments + kTail);
    ASSERT_EQ(0u, p.error) << std::string(c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(c.silent, p.args.Silent != 0);
    EXPECT_EQ(c.verify, p.args.Verify != 0);
    EXPECT_EQ(c.folder, U(p.args.Folder));
    EXPECT_EQ(c.log, U(p.args.LogPath));
    EXPECT_EQ(c.passed, U(p.args.Passed));
    EXPECT_EQ(c.passed_count, p.args.PassedCount);
    EXPECT_EQ(u"C:\\Temp\\setup.exe", U(p.args.Setup));
    FreeSetupArgs(&p.args);
    FreeSetupArgs(&p.args);  // twice is safe
  }
}

TEST(SetupArgs, TheSetupPathIsOnlyTheLastArgument) {
  struct Case {
    std::u16string line;
    std::u16string setup, passed;
  };
  const Case cases[] = {
      // A user's own /d:"..." earlier on is passed on; only the last one is the launcher's.
      {u"setup.exe /d:\"C:\\mine\" x /d:\"C:\\T\\s e.exe\"", u"C:\\T\\s e.exe",
       u"/d:\"C:\\mine\" x"},
      {u"setup.exe /S /D:\"C:\\T\\s.exe\"  ", u"C:\\T\\s.exe", u""},
      // Not the launcher's form: no blank before it, text behind it, no quotes.
      {u"setup.exe x/d:\"C:\\s.exe\"", u"<null>", u"x/d:\"C:\\s.exe\""},
      {u"setup.exe /d:\"C:\\s.exe\" y", u"<null>", u"/d:\"C:\\s.exe\" y"},
      {u"setup.exe /d:C:\\s.exe", u"<null>", u"/d:C:\\s.exe"},
      // The program token alone, quoted with blanks, is never an argument.
      {u"\"C:\\my dir\\setup.exe\"    /d:\"C:\\my dir\\setup.exe\"", u"C:\\my dir\\setup.exe", u""},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.line);
    ASSERT_EQ(0u, p.error);
    EXPECT_EQ(c.setup, U(p.args.Setup)) << std::string(c.line.begin(), c.line.end());
    EXPECT_EQ(c.passed, U(p.args.Passed)) << std::string(c.line.begin(), c.line.end());
    FreeSetupArgs(&p.args);
  }
}

TEST(SetupArgs, EmptyValuesAreRefused) {
  for (const char16_t* arguments : {u"/D=", u"\"/D=\"", u"/LOG=", u"/log=\"\" /S", u"/D=   "}) {
    Parsed p = Parse(std::u16string(u"setup.exe ") + arguments + kTail);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), p.error)
        << std::string(arguments, arguments + std::u16string(arguments).size());
    // Nothing is held after a failure.
    EXPECT_EQ(nullptr, p.args.Setup);
    EXPECT_EQ(nullptr, p.args.Passed);
  }
}

TEST(SetupText, DecimalAndUtf8) {
  Text t = {};
  TextAppend(&t, QMB_W("n="));
  TextAppendDecimal(&t, 0);
  TextAppendChar(&t, ',');
  TextAppendDecimal(&t, 18446744073709551615ull);
  EXPECT_EQ(u"n=0,18446744073709551615", U(TextChars(&t)));
  TextTruncate(&t, 1);
  EXPECT_EQ(u"n", U(TextChars(&t)));
  TextFree(&t);
  TextFree(&t);
  EXPECT_EQ(u"", U(TextChars(&t)));

  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case cases[] = {
      {u"a\u00e9\u20ac", "a\xc3\xa9\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {u"x\xD800y", "x\xef\xbf\xbdy"},      // a lone high surrogate
      {u"\xDC00", "\xef\xbf\xbd"},          // a lone low surrogate
      {std::u16string(u"\0z", 2), std::string("\0z", 2)},
  };
  for (const Case& c : cases) {
    const WString wide = W(c.wide);
    std::string out(wide.size() * 3, '\0');
    out.resize(Utf8FromWide(wide.data(), static_cast<DWORD>(wide.size()), &out[0]));
    EXPECT_EQ(c.utf8, out);
  }
}

}  // namespace
