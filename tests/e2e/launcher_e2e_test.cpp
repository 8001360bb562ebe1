// Setup executables run from end to end under Wine, as a user runs them: loader.exe with the
// reference engine (or one of its variants) and a small payload placed behind it by pack/, started
// through runexit.exe (which reads the full 32-bit exit code) with a temporary folder of the
// test's own (the fixture is in e2e/support/launch_fixture.h). Checked: the exit code, the command
// line the engine received, the fatal messages on the debugger output, the temporary folder
// afterwards, and where the engine's own dependencies come from. Host side; every Wine run has a
// time-out.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/launch_fixture.h"
#include "support/pack_in_memory.h"
#include "support/setup_image.h"
#include "support/wine_run.h"

namespace {

namespace fs = std::filesystem;
using qmbtest::BlockForm;
using qmbtest::LaunchRun;
using qmbtest::ReadBytes;
using qmbtest::SetupRequest;
using qmbtest::WindowsBinary;
using qmbtest::WinPath;

// ---- text --------------------------------------------------------------------------------------

std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// An argument as Wine puts it into the command line it builds from its own arguments: quoted when
// it is empty or holds a blank or a tab (the tests use no quotes and no trailing backslashes).
std::string WineArgument(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t") != std::string::npos ? "\"" + arg + "\"" : arg;
}

// ---- the fixture -------------------------------------------------------------------------------

class LauncherE2e : public qmbtest::LaunchFixture {};

// ---- results and command lines -----------------------------------------------------------------

TEST_F(LauncherE2e, ExitCodeIsTheEnginesResultBitForBit) {
  const std::string setup = WriteSetup({});
  for (const char* result : {"0", "7", "249", "-1"}) {
    const LaunchRun run = Launch(setup, {}, {{"QMB_ENGINE_RESULT", result}});
    const uint32_t expected =
        std::string(result) == "-1" ? 0xFFFFFFFFu : static_cast<uint32_t>(std::stoul(result));
    EXPECT_EQ(expected, run.code) << result;
    EXPECT_EQ(std::vector<std::string>{}, EngineFiles()) << result;
  }
}

TEST_F(LauncherE2e, EngineReceivesTheComposedCommandLine) {
  struct Case {
    const char* what;
    std::u16string version;  // the Arguments slot
    BlockForm block;
    std::string text;         // of an 8-bit block
    std::u16string text16;    // of a UTF-16 block
    std::u16string appended;  // the block's text as the engine sees it
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no extras", u"", BlockForm::kNone, "", u"", u"", {"/x", "y"}},
      {"no arguments at all", u"", BlockForm::kNone, "", u"", u"", {}},
      {"version arguments", u"/ver \"one two\"", BlockForm::kNone, "", u"", u"", {"/x"}},
      // Code page 1252, the ANSI code page of Wine's English locale: E9 is U+00E9.
      {"ANSI block", u"", BlockForm::kAnsi, "/ansi caf\xE9", u"", u"/ansi caf\u00E9", {"/x"}},
      {"UTF-8 block",
       u"",
       BlockForm::kUtf8,
       "/utf8 \xC3\x9Cn\xC3\xAF \xE2\x98\x83",
       u"",
       u"/utf8 \u00DCn\u00EF \u2603",
       {"/x"}},
      {"UTF-16 block",
       u"",
       BlockForm::kUtf16,
       "",
       u"/utf16 \u2603 \U0001F600",
       u"/utf16 \u2603 \U0001F600",
       {"/x", "y"}},
      {"version arguments and a block",
       u"/ver",
       BlockForm::kUtf16,
       "",
       u"/blk",
       u"/blk",
       {"a b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetupRequest request;
    request.version_arguments = c.version;
    request.block = c.block;
    request.block_text = c.text;
    request.block_text16 = c.text16;
    const std::string setup = WriteSetup(request);
    fs::remove(report_);
    const LaunchRun run = Launch(setup, c.args, {{"QMB_ENGINE_RESULT", "3"}});
    EXPECT_EQ(3u, run.code) << run.err.substr(0, 4000);
    // The program token and the blank behind it, the two extra pieces between three blanks, the
    // rest of the arguments, the path argument.
    std::string rest;
    for (const std::string& a : c.args) rest += (rest.empty() ? "" : " ") + WineArgument(a);
    const std::u16string expected =
        Utf16(WineArgument(WinPath(setup))) + (c.args.empty() ? u"" : u" ") + u" " + c.version +
        u" " + c.appended + u" " + Utf16(rest) + u" /d:\"" + Utf16(WinPath(setup)) + u"\"";
    EXPECT_EQ(Utf8(expected), Utf8(Report())) << run.err.substr(0, 4000);
    EXPECT_EQ(std::vector<std::string>{}, EngineFiles());
  }
}

TEST_F(LauncherE2e, ModulePathsWithBlanksAndNonAsciiCharacters) {
  for (const char* relative : {"dir with blanks/setup.exe",
                               "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x98\x83/setup.exe",
                               "a b/\xCE\xB1\xCE\xB2 \xE6\x97\xA5\xE6\x9C\xAC/set up.exe"}) {
    SCOPED_TRACE(relative);
    const std::string setup = WriteSetup({}, relative);
    fs::remove(report_);
    const LaunchRun run = Launch(setup, {"/x"}, {{"QMB_ENGINE_RESULT", "0x10"}});
    EXPECT_EQ(16u, run.code) << run.err.substr(0, 4000);
    const std::u16string path = Utf16(WinPath(setup));
    EXPECT_EQ(Utf8(u"\"" + path + u"\"    /x /d:\"" + path + u"\""), Utf8(Report()))
        << run.err.substr(0, 4000);
    EXPECT_EQ(std::vector<std::string>{}, EngineFiles());
  }
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(LauncherE2e, PlainLoaderHasNoEngineSection) {
  const std::string plain = dir_ + "/loader.exe";
  ASSERT_TRUE(qmbtest::WriteBytes(plain, loader_));
  const LaunchRun run = Launch(plain, {}, {{"QMB_WINEDEBUG", "+debugstr"}});
  EXPECT_EQ(254u, run.code);
  EXPECT_EQ(std::vector<std::string>{"Executable has no .qmbstub section\n"}, run.debug);
  EXPECT_TRUE(fs::is_empty(temp_));
}

// The reference engine with its import of kernel32 renamed to a library that does not exist, and
// its checksum made to hold again, so that it reaches the loader.
std::vector<uint8_t> EngineWithAMissingImport(std::vector<uint8_t> engine) {
  const std::string name = "KERNEL32.dll";
  for (size_t i = 0; i + name.size() <= engine.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < name.size() && match; ++k) {
      match = std::toupper(engine[i + k]) == std::toupper(static_cast<unsigned char>(name[k]));
    }
    if (match) {
      engine[i + 7] = 'X';  // KERNEL3X.dll
      EXPECT_EQ("", qmbtest::UpdatePeChecksum(&engine));
      return engine;
    }
  }
  ADD_FAILURE() << "no kernel32 import in the engine";
  return engine;
}

// The reference engine with one byte of its code changed and its checksum left as it was.
std::vector<uint8_t> EngineWithADamagedByte(std::vector<uint8_t> engine) {
  engine[engine.size() / 2] ^= 0x01;
  return engine;
}

TEST_F(LauncherE2e, FailuresOfTheEngineStage) {
  struct Case {
    const char* what;
    std::vector<uint8_t> engine;
    bool damage_container;
    const char* message;  // followed by the engine file's path and a line feed
    // Wine keeps the image of a library whose imports it could not resolve mapped until the
    // process ends, so the deletion is denied and the file is handed to the system for deletion
    // at its next start; Windows unmaps it and the file is deleted.
    bool kept_mapped_by_wine;
  };
  const Case cases[] = {
      {"damaged container", {}, true, "Error 13 while extracting QMB.DLL to ", false},
      {"not a library", ReadBytes(WindowsBinary("not_a_library.dll")), false,
       "Error 193 while loading QMB.DLL ", false},
      {"no entry point", ReadBytes(WindowsBinary("QMB_NOEXPORT.DLL")), false,
       "Error 127 while retrieving entry point from ", false},
      // A damaged stream decodes to wrong bytes: an engine whose checksum fails is never loaded.
      {"an engine whose checksum does not hold", EngineWithADamagedByte(engine_), false,
       "Error 13 while extracting QMB.DLL to ", false},
      {"an import that is not found", EngineWithAMissingImport(engine_), false,
       "Error 126 while loading QMB.DLL ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetupRequest request;
    request.engine = c.engine;
    if (c.damage_container)
      request.change_stub = [](std::vector<uint8_t>* stub) { (*stub)[16] ^= 0xFF; };  // Magic
    std::string pending;
    const LaunchRun run = LaunchThenReadPendingRenames(WriteSetup(request),
                                                       {{"QMB_WINEDEBUG", "+debugstr"}}, &pending);
    EXPECT_EQ(249u, run.code);
    ASSERT_EQ(1u, run.debug.size()) << run.err.substr(0, 4000);
    ExpectEngineFileMessage(run.debug[0], c.message);
    const std::vector<std::string> left = EngineFiles();
    if (!c.kept_mapped_by_wine) {
      EXPECT_EQ(std::vector<std::string>{}, left);
      continue;
    }
    ExpectOneEngineFileHandedOver(pending);
  }
}

// ---- what an engine may leave behind -----------------------------------------------------------

TEST_F(LauncherE2e, EngineWithExtraReferencesIsUnloadedAndDeleted) {
  const LaunchRun run =
      Launch(WriteSetup({}), {},
             {{"QMB_ENGINE_REFS", "3"}, {"QMB_ENGINE_RESULT", "5"}, {"QMB_WINEDEBUG", "+file"}});
  EXPECT_EQ(5u, run.code);
  EXPECT_EQ(1u, run.EngineDeletions());  // the first attempt succeeds
  EXPECT_EQ(std::vector<std::string>{}, EngineFiles());
}

// A pinned engine is never unloaded: the release stops at its bound, every deletion attempt is
// denied (the image is mapped), ten attempts and ten pauses later the file is left and handed to
// the system for deletion at its next start, and the exit code is still the engine's.
TEST_F(LauncherE2e, PinnedEngineDoesNotHangTheRun) {
  std::string pending;
  const LaunchRun run = LaunchThenReadPendingRenames(
      WriteSetup({}),
      {{"QMB_ENGINE_PIN", "1"}, {"QMB_ENGINE_RESULT", "6"}, {"QMB_WINEDEBUG", "+file"}}, &pending);
  EXPECT_EQ(6u, run.code);
  EXPECT_EQ(10u, run.EngineDeletions());
  EXPECT_GE(run.seconds, 5.0);  // ten pauses of 500 ms
  ExpectOneEngineFileHandedOver(pending);
}

// An engine that holds its own file open without delete sharing: the deletion fails with a sharing
// violation, which ends it at once; the file is handed over all the same.
TEST_F(LauncherE2e, EngineHoldingItsFileOpenEndsTheDeletionAtOnce) {
  std::string pending;
  const LaunchRun run = LaunchThenReadPendingRenames(
      WriteSetup({}),
      {{"QMB_ENGINE_KEEP_OPEN", "1"}, {"QMB_ENGINE_RESULT", "8"}, {"QMB_WINEDEBUG", "+file"}},
      &pending);
  EXPECT_EQ(8u, run.code);
  EXPECT_EQ(1u, run.EngineDeletions());  // no second attempt, no pause
  ExpectOneEngineFileHandedOver(pending);
}

// An engine file that is deleted at once is not handed over.
TEST_F(LauncherE2e, DeletedEngineIsNotHandedOver) {
  std::string pending;
  const LaunchRun run =
      LaunchThenReadPendingRenames(WriteSetup({}), {{"QMB_ENGINE_RESULT", "4"}}, &pending);
  EXPECT_EQ(4u, run.code);
  EXPECT_EQ(std::vector<std::string>{}, EngineFiles());
  EXPECT_EQ(std::string::npos, pending.find(WinPath(temp_))) << pending;
}

// ---- the engine's dependencies -----------------------------------------------------------------

// A library planted in the temporary folder under the name of a system library that the engine
// imports is not what the import gets: the engine is loaded with the system-directory search.
// Wine prefers its built-in libraries; the override makes it search for that one as Windows does.
TEST_F(LauncherE2e, PlantedLibraryBesideTheEngineIsNotLoaded) {
  const std::vector<uint8_t> plant = ReadBytes(WindowsBinary("plant/msimg32.dll"));
  const std::vector<uint8_t> engine = ReadBytes(WindowsBinary("QMB_SYSDEP.dll"));
  ASSERT_FALSE(plant.empty());
  ASSERT_FALSE(engine.empty());
  ASSERT_TRUE(qmbtest::WriteBytes(temp_ + "/msimg32.dll", plant));
  const std::string marker = dir_ + "/marker";
  const std::vector<std::pair<std::string, std::string>> env = {
      {"WINEDLLOVERRIDES", "mscoree,mshtml=;msimg32=n,b"}, {"QMB_PLANT_MARKER", WinPath(marker)}};

  SetupRequest request;
  request.engine = engine;
  const LaunchRun run = Launch(WriteSetup(request), {}, env);
  EXPECT_EQ(0u, run.code) << "the system's AlphaBlend fails without device contexts";
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(std::vector<std::string>{}, EngineFiles());

  // The same engine beside the same plant, loaded the older way (LOAD_WITH_ALTERED_SEARCH_PATH),
  // gets the plant: so the check above can fail.
  const std::string copy = temp_ + "/QmbOLDLOAD.dll";
  ASSERT_TRUE(qmbtest::WriteBytes(copy, engine));
  struct Case {
    const char* flags;
    const char* printed;
    bool planted;
  };
  for (const Case& c : {Case{"8", "1347174734\n", true}, Case{"0x800", "0\n", false}}) {
    fs::remove(marker);
    std::vector<std::pair<std::string, std::string>> with_lang = env;
    with_lang.push_back({"LANG", "C.UTF-8"});
    const auto r =
        qmbtest::RunWine({WindowsBinary("loadengine.exe"), c.flags, WinPath(copy)}, with_lang);
    EXPECT_EQ(0, r.status) << c.flags << ": " << r.err.substr(0, 4000);
    EXPECT_EQ(c.printed, r.out) << c.flags;
    EXPECT_EQ(c.planted, fs::exists(marker)) << c.flags;
  }
}

}  // namespace
