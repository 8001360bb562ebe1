// The pieces of the engine command line that work on memory alone: the two bounded copies, the
// command-line split and the scan of the appended argument block over a byte range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/appended_args.h"
#include "cmdline/engine_cmdline.h"
#include "cmdline/strcopy.h"

namespace {

using WString = std::basic_string<WCHAR>;

WString W(const std::u16string& s) { return WString(s.begin(), s.end()); }
std::u16string U(const WCHAR* p, size_t n) { return std::u16string(p, p + n); }

constexpr WCHAR kSentinel = 0xAAAA;

TEST(StrCopyBounded, StopsAtTheNulOrAtTheLimitAndAlwaysTerminates) {
  struct Case {
    std::u16string source;
    size_t limit;  // index of the last character the destination may hold
    std::u16string expected;
  };
  const Case cases[] = {
      {u"abc", 7, u"abc"},     // the NUL comes first
      {u"abcdef", 3, u"abc"},  // the limit comes first: the terminator lands on it
      {u"abc", 3, u"abc"},     // both at once: the NUL is tested first, the result is the same
      {u"", 7, u""},
      {u"abc", 0, u""},  // the destination is at the limit: nothing but the terminator
  };
  for (const Case& c : cases) {
    std::vector<WCHAR> buffer(9, kSentinel);
    const WString source = W(c.source);
    WCHAR* end = StrCopyBounded(buffer.data(), source.c_str(), buffer.data() + c.limit);
    ASSERT_EQ(buffer.data() + c.expected.size(), end) << "limit " << c.limit;
    EXPECT_EQ(c.expected, U(buffer.data(), c.expected.size()));
    EXPECT_EQ(0, *end);
    for (size_t i = c.expected.size() + 1; i < buffer.size(); ++i)
      EXPECT_EQ(kSentinel, buffer[i]) << i;
  }
}

TEST(StrCopyRange, CopiesNulsInsideTheRangeAndStopsAtEndOrLimit) {
  const WString source = W(std::u16string(u"ab\0cd", 5));
  struct Case {
    size_t from, to, limit;
    std::u16string expected;
  };
  const Case cases[] = {
      {0, 5, 8, std::u16string(u"ab\0cd", 5)},  // the NUL is an ordinary character
      {0, 5, 3, std::u16string(u"ab\0", 3)},    // the limit ends it
      {1, 2, 8, u"b"},
      {2, 2, 8, u""},  // an empty range still writes the terminator
      {3, 5, 0, u""},
  };
  for (const Case& c : cases) {
    std::vector<WCHAR> buffer(9, kSentinel);
    WCHAR* end = StrCopyRange(buffer.data(), source.data() + c.from, source.data() + c.to,
                              buffer.data() + c.limit);
    ASSERT_EQ(buffer.data() + c.expected.size(), end)
        << c.from << ".." << c.to << " limit " << c.limit;
    EXPECT_EQ(c.expected, U(buffer.data(), c.expected.size()));
    EXPECT_EQ(0, *end);
    for (size_t i = c.expected.size() + 1; i < buffer.size(); ++i)
      EXPECT_EQ(kSentinel, buffer[i]) << i;
  }
}

TEST(StrCopy, ChainedCopiesOverwriteEachTerminatorAndStopAtTheSharedLimit) {
  std::vector<WCHAR> buffer(8, kSentinel);
  WCHAR* limit = buffer.data() + 6;
  const WString a = W(u"ab"), b = W(u"cdefgh");
  WCHAR* at = StrCopyBounded(buffer.data(), a.c_str(), limit);
  at = StrCopyRange(at, b.data(), b.data() + 2, limit);
  at = StrCopyBounded(at, b.c_str() + 2, limit);
  EXPECT_EQ(limit, at);
  EXPECT_EQ(u"abcdef", U(buffer.data(), 6));
  EXPECT_EQ(0, buffer[6]);
  EXPECT_EQ(kSentinel, buffer[7]);
}

TEST(SplitCommandLine, ProgramTokenWhitespaceAndRemainingArguments) {
  struct Case {
    std::u16string line;
    std::u16string token;
    std::u16string arguments;
  };
  const Case cases[] = {
      {u"\"C:\\dir\\setup.exe\" /x y", u"\"C:\\dir\\setup.exe\"", u"/x y"},
      {u"\"C:\\dir\\setup.exe\"", u"\"C:\\dir\\setup.exe\"", u""},
      {u"C:\\dir\\setup.exe\t\t/x  y ", u"C:\\dir\\setup.exe", u"/x  y "},
      {u"'C:\\my dir\\setup.exe' /x", u"'C:\\my dir\\setup.exe'", u"/x"},
      {u"\"C:\\my dir\\setup.exe\"/x y", u"\"C:\\my dir\\setup.exe\"/x", u"y"},
      {u"\"a\"\" b\" /x", u"\"a\"\" b\"", u"/x"},  // a doubled quote does not close
      {u"\"C:\\my dir\\setup.exe", u"\"C:\\my dir\\setup.exe", u""},  // never closed
      {u"\"\"\" x", u"\"\"\" x", u""},  // a doubled quote, then unclosed to the end
      {u"\"\" x", u"\"\"", u"x"},
      {u"'a\"b c' d", u"'a\"b c'", u"d"},  // the other quote is ordinary inside
      {u"\"a'b c\" d", u"\"a'b c\"", u"d"},
      {u"a'b c", u"a'b", u"c"},  // a quote that does not open the line is ordinary
      {u" setup.exe /x", u"", u"setup.exe /x"},
      {u"\t \t", u"", u""},
      {u"", u"", u""},
      {u"a\rb\nc\r\n d", u"a\rb\nc\r\n", u"d"},  // CR and LF are no whitespace
  };
  for (const Case& c : cases) {
    const WString line = W(c.line);
    const CommandLineSplit split = SplitCommandLine(line.c_str());
    const size_t token = static_cast<size_t>(split.token_end - line.c_str());
    const size_t arguments = static_cast<size_t>(split.arguments - line.c_str());
    EXPECT_EQ(c.token, c.line.substr(0, token))
        << "line [" << std::string(c.line.begin(), c.line.end()) << "]";
    EXPECT_EQ(c.arguments, c.line.substr(arguments))
        << "line [" << std::string(c.line.begin(), c.line.end()) << "]";
    for (size_t i = token; i < arguments; ++i) EXPECT_TRUE(c.line[i] == ' ' || c.line[i] == '\t');
  }
}

// ---- the tail scan on plain buffers ---------------------------------------------------------

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Units(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

const Bytes kFill = B("xxxxxxxx");
const Bytes kBom = {0xEF, 0xBB, 0xBF};
const Bytes kOpen16 = Units(u"<|");
const Bytes kClose16 = Units(u"|>");

struct TailCase {
  const char* name;
  Bytes window;
  bool found;
  std::u16string text;  // the units up to the terminator, NULs included
};

std::vector<TailCase> TailCases() {
  return {
      {"shortest block, empty text", kFill + B("<||>"), true, u""},
      {"plain text", kFill + B("<|/a /b|>"), true, u"/a /b"},
      {"<|> is no block by itself", kFill + B("<|>"), false, u""},
      {"<|> goes on to an earlier marker", kFill + B("<|ab<|>"), true, u"ab<"},
      {"opening marker without closing marker", kFill + B("<|abc"), false, u""},
      {"closing marker without opening marker", kFill + B("abc|>"), false, u""},
      {"the nearer of two opening markers", kFill + B("<|a<|b|>"), true, u"b"},
      {"closing marker inside the text", kFill + B("<|a|>b|>"), true, u"a|>b"},
      {"UTF-8 mark before the marker", kFill + kBom + B("<|\xC3\xA9|>"), true, u"\u00E9"},
      {"UTF-8 mark inside the text is ANSI", kFill + B("<|") + kBom + B("\xC3\xA9|>"), true,
       u"\u00EF\u00BB\u00BF\u00C3\u00A9"},
      {"UTF-8 mark not right before the marker", kFill + kBom + B("x<|\xC3\xA9|>"), true,
       u"\u00C3\u00A9"},
      {"UTF-8 mark at the window's first byte is not seen", kBom + B("<|\xC3\xA9|>"), true,
       u"\u00C3\u00A9"},
      {"UTF-8 mark one byte into the window", B("x") + kBom + B("<|\xC3\xA9|>"), true, u"\u00E9"},
      {"ANSI is code page 1252", kFill + B("<|\x80\x9F|>"), true, u"\u20AC\u0178"},
      {"opening marker at the window's first byte", B("<|abc|>"), false, u""},
      {"opening marker one byte into the window", B("x<|abc|>"), true, u"abc"},
      {"shortest block filling the window", B("<||>"), false, u""},
      {"NUL bytes inside the 8-bit text", kFill + B(std::string("<|a\0b|>", 7)), true,
       std::u16string(u"a\0b", 3)},
      {"UTF-16 block", kFill + kOpen16 + Units(u"/a b") + kClose16, true, u"/a b"},
      {"UTF-16 empty text", kFill + kOpen16 + kClose16, true, u""},
      {"UTF-16 text with NUL units", kFill + kOpen16 + Units(std::u16string(u"a\0b", 3)) + kClose16,
       true, std::u16string(u"a\0b", 3)},
      {"UTF-16 nearer of two opening markers", kFill + kOpen16 + Units(u"a<|b") + kClose16, true,
       u"b"},
      {"UTF-16 closing marker inside the text", kFill + kOpen16 + Units(u"a|>b") + kClose16, true,
       u"a|>b"},
      {"UTF-16 opening marker at an odd distance from the end",
       kFill + kOpen16 + Units(u"a") + B("b") + kClose16, false, u""},
      {"UTF-16 block behind an odd number of bytes", B("xxx") + kOpen16 + Units(u"ab") + kClose16,
       true, u"ab"},
      {"UTF-16 opening marker at the window's first byte", kOpen16 + Units(u"a") + kClose16, false,
       u""},
      {"UTF-16 opening marker two bytes into the window",
       B("xx") + kOpen16 + Units(u"a") + kClose16, true, u"a"},
      {"UTF-16 without opening marker", kFill + Units(u"abc") + kClose16, false, u""},
      {"UTF-16 form ignores a UTF-8 mark before it", kFill + kBom + B("x") + kOpen16 + kClose16,
       true, u""},
      {"neither closing marker", kFill + B("<|abc|"), false, u""},
      {"empty window", Bytes(), false, u""},
      {"closing marker alone", B("|>"), false, u""},
      {"UTF-16 closing marker alone", kClose16, false, u""},
  };
}

TEST(ScanAppendedBlock, TailCases) {
  for (const TailCase& c : TailCases()) {
    // A copy in a block of its own, so that a read outside the window is caught by the
    // sanitizers of the host build.
    std::vector<uint8_t> window(c.window);
    const uint8_t* start = window.data();
    WCHAR* text = ScanAppendedBlock(start, start + window.size());
    if (!c.found) {
      EXPECT_EQ(nullptr, text) << c.name;
      MemFree(text);
      continue;
    }
    ASSERT_NE(nullptr, text) << c.name;
    EXPECT_EQ(c.text, U(text, c.text.size())) << c.name;
    EXPECT_EQ(0, text[c.text.size()]) << c.name;
    MemFree(text);
  }
}

TEST(ScanAppendedBlock, NeverLooksBeforeTheWindow) {
  // The same bytes, once with the opening marker inside the window and once with the window
  // starting right behind it.
  const Bytes file = kFill + B("<|abc|>");
  const uint8_t* inside = file.data() + kFill.size() - 1;
  WCHAR* text = ScanAppendedBlock(inside, file.data() + file.size());
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(u"abc", U(text, 3));
  EXPECT_EQ(0, text[3]);
  MemFree(text);
  EXPECT_EQ(nullptr, ScanAppendedBlock(file.data() + kFill.size(), file.data() + file.size()));
  EXPECT_EQ(nullptr, ScanAppendedBlock(file.data() + kFill.size() + 1, file.data() + file.size()));
}

}  // namespace
