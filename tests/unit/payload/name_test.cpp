// The payload name check and the name key: tables of names, each with the rule it breaks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/name.h"

namespace {

// Runs tables of UTF-8 names through PayloadCheckName and PayloadNameKey and compares the problem,
// its text or the folded key with what a row expects. Check and Key wrap the two library calls:
// they pass the length explicitly and test the returned error code on the way, so the tests
// compare just the problem or the key. Utf8 and Repeat build inputs that are too many or too long
// to write out. The tests share no state and can run in any order.
PayloadNameProblem Check(const std::string& name) {
  // Starting from PAYLOAD_NAME_OK would let a call that never writes the problem pass for an
  // accepted name.
  PayloadNameProblem problem = PAYLOAD_NAME_COMPONENT_TOO_LONG;  // overwritten by every call
  DWORD result = PayloadCheckName(name.data(), static_cast<DWORD>(name.size()), &problem);
  // Return value and problem have to agree: 0 goes with PAYLOAD_NAME_OK and ERROR_INVALID_NAME
  // with every other problem. Since this sits here, each table row tests both outputs.
  EXPECT_EQ(problem == PAYLOAD_NAME_OK ? 0u : static_cast<DWORD>(ERROR_INVALID_NAME), result)
      << name;
  return problem;
}

// Expects the call to succeed, so it suits only names that are valid UTF-8; refusals are tested on
// PayloadNameKey directly.
std::u16string Key(const std::string& name) {
  // One unit per byte is enough: sequences of one to three bytes give one UTF-16 unit, four bytes
  // give two. The extra element keeps the buffer from being empty for an empty name.
  std::vector<WCHAR> key(name.size() + 1);
  DWORD units = 99;
  EXPECT_EQ(0u, PayloadNameKey(name.data(), static_cast<DWORD>(name.size()), key.data(),
                               static_cast<DWORD>(key.size()), &units))
      << name;
  return std::u16string(key.begin(), key.begin() + units);
}

// Encodes one code point without checking for surrogates, so callers have to leave out U+D800 to
// U+DFFF. Example: U+00DF gives 0xC0 | 3 = C3 and 0x80 | 0x1F = 9F.
std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Example: U+212A gives E0 | 2 = E2, 80 | 4 = 84 and 80 | 2A = AA, the Kelvin sign of the
    // folding table below.
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(PayloadName, AcceptsOrdinaryRelativePaths) {
  // Many rows sit right beside a refused form: `..name` beside `..`, `com10` beside `COM1`,
  // `my.con` beside `con.txt`. A rule that matches too widely fails here, not in the table of
  // refusals.
  const std::string kGood[] = {
      "a",
      "readme.txt",
      "bin/tool.exe",
      "deep/er/still/file",
      ".hidden",
      "..name",  // dots that are part of a name
      "a..b",
      " leading blank",
      "with blank.txt",
      "x.y.z",
      "console.txt",  // device names only as the whole part before the first dot
      "CONS",
      "nul_device",
      "com10",
      "lpt",
      "COM1x.txt",
      "my.con",  // a device name as an extension is an ordinary name
      "dir/CONFIG.SYS",
      "$dollar",
      "Grüße/Ωmega/日本語.txt",
      "emoji \xF0\x9F\x98\x80.png",  // beyond the BMP
      "\xEF\xBF\xBD",                // U+FFFD itself is a character
      "\xC2\x80",                    // U+0080, a C1 control, is allowed by Windows
  };
  for (const std::string& name : kGood) EXPECT_EQ(PAYLOAD_NAME_OK, Check(name)) << name;
}

// Some names break more than one rule, so the rows also fix which problem is reported:
// `co:lon?.txt` counts as a colon, `/` as absolute and not as an empty component, and `...` as a
// trailing dot and not as a dot component.
TEST(PayloadName, RefusesEachRule) {
  struct Row {
    // A std::string carries its length, so the name with a zero byte inside reaches the check with
    // all 8 bytes.
    std::string name;
    PayloadNameProblem problem;
  };
  const Row kRows[] = {
      {"", PAYLOAD_NAME_EMPTY},
      {"/abs", PAYLOAD_NAME_ABSOLUTE},
      {"\\abs", PAYLOAD_NAME_ABSOLUTE},
      {"a\\b", PAYLOAD_NAME_BACKSLASH},
      {"a/", PAYLOAD_NAME_EMPTY_COMPONENT},
      {"a//b", PAYLOAD_NAME_EMPTY_COMPONENT},
      {"/", PAYLOAD_NAME_ABSOLUTE},
      {".", PAYLOAD_NAME_DOT_COMPONENT},
      {"..", PAYLOAD_NAME_DOT_COMPONENT},
      {"../up", PAYLOAD_NAME_DOT_COMPONENT},
      {"a/../../b", PAYLOAD_NAME_DOT_COMPONENT},
      {"a/./b", PAYLOAD_NAME_DOT_COMPONENT},
      {"a/..", PAYLOAD_NAME_DOT_COMPONENT},
      {"C:x", PAYLOAD_NAME_COLON},
      {"C:", PAYLOAD_NAME_COLON},
      {"a:b", PAYLOAD_NAME_COLON},
      {"file.txt:stream", PAYLOAD_NAME_COLON},
      {"co:lon?.txt", PAYLOAD_NAME_COLON},
      {"a<b", PAYLOAD_NAME_RESERVED_CHARACTER},
      {"a>b", PAYLOAD_NAME_RESERVED_CHARACTER},
      {"say\"hi\"", PAYLOAD_NAME_RESERVED_CHARACTER},
      {"pipe|d", PAYLOAD_NAME_RESERVED_CHARACTER},
      {"what?", PAYLOAD_NAME_RESERVED_CHARACTER},
      {"dir/*.txt", PAYLOAD_NAME_RESERVED_CHARACTER},
      {std::string("nul\0byte", 8), PAYLOAD_NAME_CONTROL_CHARACTER},
      {"tab\there", PAYLOAD_NAME_CONTROL_CHARACTER},
      {"line\n", PAYLOAD_NAME_CONTROL_CHARACTER},
      {"\x1F", PAYLOAD_NAME_CONTROL_CHARACTER},
      {"del\x7F", PAYLOAD_NAME_CONTROL_CHARACTER},
      {"trail.", PAYLOAD_NAME_TRAILING_DOT_OR_BLANK},
      {"trail ", PAYLOAD_NAME_TRAILING_DOT_OR_BLANK},
      {"dir./file", PAYLOAD_NAME_TRAILING_DOT_OR_BLANK},
      {"dir /file", PAYLOAD_NAME_TRAILING_DOT_OR_BLANK},
      {"...", PAYLOAD_NAME_TRAILING_DOT_OR_BLANK},
      {"CON", PAYLOAD_NAME_DEVICE},
      {"con", PAYLOAD_NAME_DEVICE},
      {"con.txt", PAYLOAD_NAME_DEVICE},
      {"Com1.log", PAYLOAD_NAME_DEVICE},
      {"dir/PRN", PAYLOAD_NAME_DEVICE},
      {"aux.tar.gz", PAYLOAD_NAME_DEVICE},
      {"NUL/below", PAYLOAD_NAME_DEVICE},
      {"nul .txt", PAYLOAD_NAME_DEVICE},
      {"COM9", PAYLOAD_NAME_DEVICE},
      {"lpt1", PAYLOAD_NAME_DEVICE},
      {"LPT9.x", PAYLOAD_NAME_DEVICE},
      {"com0", PAYLOAD_NAME_DEVICE},
      {"COM\xC2\xB9", PAYLOAD_NAME_DEVICE},  // COM¹
      {"lpt\xC2\xB3.txt", PAYLOAD_NAME_DEVICE},
      {"conin$", PAYLOAD_NAME_DEVICE},
      {"CONOUT$.log", PAYLOAD_NAME_DEVICE},
      {"\x80", PAYLOAD_NAME_INVALID_UTF8},              // stray continuation byte
      {"\xC3", PAYLOAD_NAME_INVALID_UTF8},              // truncated at the end
      {"\xC3/x", PAYLOAD_NAME_INVALID_UTF8},            // truncated before a `/`
      {"\xC0\xAF", PAYLOAD_NAME_INVALID_UTF8},          // overlong `/`
      {"\xC1\xBF", PAYLOAD_NAME_INVALID_UTF8},          // overlong
      {"\xE0\x80\xAE", PAYLOAD_NAME_INVALID_UTF8},      // overlong `.`
      {"\xF0\x80\x80\xAE", PAYLOAD_NAME_INVALID_UTF8},  // overlong `.`
      {"\xED\xA0\x80", PAYLOAD_NAME_INVALID_UTF8},      // surrogate U+D800
      {"\xED\xBF\xBF", PAYLOAD_NAME_INVALID_UTF8},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", PAYLOAD_NAME_INVALID_UTF8},  // U+110000
      {"\xF5\x80\x80\x80", PAYLOAD_NAME_INVALID_UTF8},  // lead byte beyond F4
      {"\xFF", PAYLOAD_NAME_INVALID_UTF8},
      {"\xE2\x82", PAYLOAD_NAME_INVALID_UTF8},      // truncated three-byte sequence
      {"\xE2\x28\xA1", PAYLOAD_NAME_INVALID_UTF8},  // continuation byte missing
  };
  for (const Row& row : kRows) {
    // The brackets make an empty name or a trailing blank visible in a failure message.
    EXPECT_EQ(row.problem, Check(row.name)) << "[" << row.name << "]";
  }
}

// Two limits in different units: a component may have 255 UTF-16 units, the whole name 4096 bytes.
// Counting bytes for the component would wrongly refuse 255 times ß.
TEST(PayloadName, LengthLimitsCountBytesAndUtf16Units) {
  const std::string kSmile = "\xF0\x9F\x98\x80";  // two UTF-16 units, four bytes
  const std::string kEszett = "\xC3\x9F";         // one unit, two bytes
  struct Row {
    std::string name;
    PayloadNameProblem problem;
  };
  // The sums behind the long rows: 127 smiles are 254 units and the `a` makes 255. Sixteen
  // components of 255 with 15 slashes are 4095 bytes. In the row after that, substr cuts the final
  // slash off 4096 bytes and `b` takes its place, which gives 4096 again without an empty last
  // component.
  const Row kRows[] = {
      {Repeat("a", 255), PAYLOAD_NAME_OK},
      {Repeat("a", 256), PAYLOAD_NAME_COMPONENT_TOO_LONG},
      {"dir/" + Repeat("a", 256) + "/x", PAYLOAD_NAME_COMPONENT_TOO_LONG},
      {Repeat(kEszett, 255), PAYLOAD_NAME_OK},  // 510 bytes, 255 units
      {Repeat(kEszett, 256), PAYLOAD_NAME_COMPONENT_TOO_LONG},
      {Repeat(kSmile, 127) + "a", PAYLOAD_NAME_OK},  // 255 units
      {Repeat(kSmile, 128), PAYLOAD_NAME_COMPONENT_TOO_LONG},
      {Repeat(Repeat("a", 255) + "/", 15) + Repeat("a", 255), PAYLOAD_NAME_OK},     // 4095 bytes
      {Repeat(Repeat("a", 15) + "/", 256).substr(0, 4095) + "b", PAYLOAD_NAME_OK},  // 4096 bytes
      {Repeat("a/", 2048) + "b", PAYLOAD_NAME_TOO_LONG},                            // 4097 bytes
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(row.problem, Check(row.name)) << row.name.size() << " bytes";
  }
}

TEST(PayloadName, EveryProblemHasItsOwnText) {
  std::vector<std::string> seen;
  // Relies on the problems being consecutive values that end with PAYLOAD_NAME_COMPONENT_TOO_LONG;
  // one added behind it is tested only if this bound moves too.
  for (DWORD p = PAYLOAD_NAME_OK; p <= PAYLOAD_NAME_COMPONENT_TOO_LONG; ++p) {
    std::string text = PayloadNameProblemText(static_cast<PayloadNameProblem>(p));
    EXPECT_FALSE(text.empty());
    for (const std::string& other : seen) EXPECT_NE(other, text) << p;
    seen.push_back(text);
  }
  EXPECT_STREQ("an invalid name", PayloadNameProblemText(static_cast<PayloadNameProblem>(999)));
  PayloadNameProblem problem = PAYLOAD_NAME_OK;
  // A null name of length 0 counts as empty. The problem starts as OK, so the next line proves
  // that the call wrote it.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), PayloadCheckName(nullptr, 0, &problem));
  EXPECT_EQ(PAYLOAD_NAME_EMPTY, problem);
  // The problem pointer may be null when the caller needs just the return value.
  EXPECT_EQ(0u, PayloadCheckName("ok", 2, nullptr));
}

TEST(PayloadNameKey, FoldsCaseAsWindowsNamesDo) {
  struct Row {
    std::string a, b;
    bool same;
  };
  // Folding maps one UTF-16 unit to one unit, so a key keeps the length of its name in units. ÿ
  // shows that a fixed offset won't do: U+00FF goes to U+0178, which is 121 up, while ä goes 32
  // down. The last two rows show that the key neither unifies separators nor strips blanks.
  const Row kRows[] = {
      {"A.txt", "a.txt", true},
      {"Dir/Sub/File", "dIR/sub/FILE", true},
      {"Grüße", "GRÜSSE", false},  // no one-to-many folding: ß stays one character
      {"ärger", "ÄRGER", true},
      {"\xC3\xBF", "\xC5\xB8", true},  // ÿ and Ÿ, an offset far from -32
      {"Ωmega", "ωMEGA", true},
      {"σ", "Σ", true},
      {"ς", "Σ", false},             // final sigma is not one of a one-to-one pair
      {"ı", "I", false},             // dotless i
      {"\xE2\x84\xAA", "K", false},  // Kelvin sign
      {"Жук", "жУК", true},
      {"ǅ", "Ǆ", false},                                // title case stays
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},  // Deseret pair beyond the BMP: not folded
      {"a/b", "a\\b", false},
      {"file", "file ", false},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(row.same, Key(row.a) == Key(row.b)) << row.a << " / " << row.b;
  }
  // Fixes the direction: the rows above would also hold if keys were folded to lower case.
  EXPECT_EQ(u"A.TXT", Key("a.txt"));
  EXPECT_EQ(std::u16string(u"\U0001F600X"), Key("\xF0\x9F\x98\x80x"));  // a surrogate pair
}

TEST(PayloadNameKey, FoldingIsIdempotentOverTheWholePlane) {
  // A folded character folds to itself: otherwise two names could share a key only one way round.
  for (char32_t c = 1; c < 0x10000; ++c) {
    // Surrogates have no valid UTF-8 form, so Key would report a failure for each of them.
    if (c >= 0xD800 && c < 0xE000) continue;
    std::u16string once = Key(Utf8(c));
    // Has to stop the test on failure, because the next step reads once[0]. It also shows that no
    // character of the plane folds to several units.
    ASSERT_EQ(1u, once.size()) << std::hex << c;
    std::u16string twice = Key(Utf8(once[0]));
    ASSERT_EQ(once, twice) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(PayloadNameKey, RefusesBadUtf8AndShortBuffers) {
  WCHAR key[4];
  // A start value other than 0 shows that the refused call itself sets the count to 0.
  DWORD units = 7;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), PayloadNameKey("a\xC0\xAF", 3, key, 4, &units));
  EXPECT_EQ(0u, units);
  units = 7;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER),
            PayloadNameKey("abcde", 5, key, 4, &units));
  EXPECT_EQ(0u, units);
  // A surrogate pair needs both units.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER),
            PayloadNameKey("abc\xF0\x9F\x98\x80", 7, key, 4, &units));
  // A key may fill the buffer exactly, as no room is needed for a terminator.
  EXPECT_EQ(0u, PayloadNameKey("abcd", 4, key, 4, &units));
  EXPECT_EQ(4u, units);
  // Unlike the name check, the key accepts an empty name, even with a capacity of 0.
  EXPECT_EQ(0u, PayloadNameKey(nullptr, 0, key, 0, &units));
  EXPECT_EQ(0u, units);
}

}  // namespace
