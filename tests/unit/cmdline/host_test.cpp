// Host-only tests of the engine command line: scripted failures of every call beneath it (no
// result but the right one or none, nothing left held), the calls it makes and their arguments,
// a scripted version.dll, and the host layer's loader, system directory and command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "cmdline/appended_args.h"
#include "cmdline/engine_cmdline.h"
#include "cmdline/version_args.h"
#include "cmdline_support.h"
#include "qmb_platform_test.h"
#include "qmb_test_cmdline.h"
#include "support/fault_sweep.h"

namespace {

namespace fs = std::filesystem;
using cmdtest::Bytes;
using cmdtest::U16;
using cmdtest::Wide;

// Runs the version arguments, the appended block and the assembled command line on the host, where
// calls can be made to fail, counted and read back from a log. A test resets the layer, sets up
// modules, the system directory or the command line, calls the function, and then compares the
// text as well as what is still held: heap blocks, module references and mapped views. That setup
// is global to the process and is wiped by Reset, so it has to follow the reset. The last tests
// examine the layer's own loader and settings, on which the others rely.
class Host : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Also called between the cases of a loop and before each run of a sweep, so it clears
  // registered modules and settings as well as scripts, counts and the log.
  static void Reset() {
    qmbtest::PlatformReset();
    qmbtest::ResetModules();
    qmbtest::ResetSystemSettings();
  }
  // The fixture with "/a" as Arguments and, behind padding, the block "<|/b|>".
  fs::path WithBoth() {
    // FixtureWithArguments gives no bytes when it fails. The 70000 zeros alone take the file past
    // the 65,536 bytes below which no appended block is looked for.
    Bytes file = cmdtest::FixtureWithArguments(u"/a");
    file.resize(file.size() + 70000, 0);
    for (char c : std::string("<|/b|>")) file.push_back(static_cast<uint8_t>(c));
    const fs::path path = dir_.File("ab.exe");
    EXPECT_TRUE(qmbtest::WriteBytes(path, file));
    return path;
  }
  static std::u16string VersionPath() {
    return std::u16string(qmbtest::kDefaultSystemDirectory) + u"\\version.dll";
  }
  // Keeps the order of the log, so comparing the result checks the sequence of calls as well as
  // their arguments.
  static std::vector<std::string> Calls(const char* function) {
    std::vector<std::string> out;
    for (const qmbtest::CallRecord& r : qmbtest::CallLog()) {
      if (r.function == function) out.push_back(r.detail);
    }
    return out;
  }
  qmbtest::TempDir dir_;
};

// A string or none from the code under test, copied out and released (so that a sweep counts no
// block of it): whether there was one.
bool Take(WCHAR* value, std::u16string* text) {
  // Noted before the release, because an empty string and no string leave the same text behind and
  // only this tells them apart.
  const bool found = value != nullptr;
  *text = U16(value);
  MemFree(value);
  return found;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself.
#define REQUIRE_FIXTURE() \
  if (cmdtest::VersionedFixture().empty()) GTEST_SKIP() << "no Windows build (QMB_WINDOWS_DIR)"

// ---- version-resource arguments ---------------------------------------------------------------

TEST_F(Host, SystemDirectoryOf260CharactersOrMoreYieldsNone) {
  REQUIRE_FIXTURE();
  const qmbtest::WString path = qmbtest::WidePath(WithBoth());
  struct Case {
    size_t length;
    bool found;
  };
  for (const Case& c : {Case{259, true}, Case{260, false}, Case{300, false}}) {
    // Clears the loads recorded for the case before; otherwise the check that no library was
    // loaded would see them.
    Reset();
    const std::u16string dir = u"C:\\" + std::u16string(c.length - 3, u's');
    qmbtest::SetSystemDirectory(dir);
    WCHAR* text = GetVersionArguments(path.c_str());
    if (c.found) {
      ASSERT_NE(nullptr, text);
      EXPECT_EQ(u"/a", U16(text));
      // The 259 characters are those of the directory alone. With \version.dll behind them the
      // path has 271, and it must still be loaded whole.
      ASSERT_EQ(1u, qmbtest::LibraryLoads().size());
      EXPECT_EQ(dir + u"\\version.dll", qmbtest::LibraryLoads()[0].path);
      EXPECT_EQ(static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH),
                qmbtest::LibraryLoads()[0].flags);
    } else {
      EXPECT_EQ(nullptr, text) << c.length;
      // A directory that does not fit must end the attempt: falling back to the bare name
      // version.dll would leave the choice of file to the search order.
      EXPECT_TRUE(qmbtest::LibraryLoads().empty()) << c.length;
    }
    MemFree(text);
  }
}

TEST_F(Host, VersionDllIsLoadedByFullPathAndReleased) {
  REQUIRE_FIXTURE();
  const qmbtest::WString path = qmbtest::WidePath(WithBoth());
  qmbtest::SetSystemDirectory(u"/opt/sys32");  // a host folder: '/' inside, '\' appended
  WCHAR* text = GetVersionArguments(path.c_str());
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(u"/a", U16(text));
  MemFree(text);
  EXPECT_EQ(std::vector<std::string>({"/opt/sys32\\version.dll flags=0x8"}),
            Calls("LoadLibraryExW"));
  EXPECT_EQ(std::vector<std::string>(
                {"GetFileVersionInfoW", "GetFileVersionInfoSizeW", "VerQueryValueW"}),
            Calls("GetProcAddress"));
  // The first query gives the language and code page, 0x0000 and 0x04B0. Written as eight hex
  // digits they form the 000004b0 in the path of the second query.
  EXPECT_EQ(std::vector<std::string>(
                {"\\VarFileInfo\\Translation", "\\StringFileInfo\\000004b0\\Arguments"}),
            Calls("VerQueryValueW"));
  EXPECT_EQ(1u, qmbtest::CallCount("FreeLibrary"));
  // Asked for with '/' although it was loaded with '\': the layer treats both as the same module.
  EXPECT_EQ(0u, qmbtest::ModuleReferenceCount(u"/opt/sys32/version.dll"));
}

TEST_F(Host, VersionArgumentsUnderEveryScriptedFailure) {
  REQUIRE_FIXTURE();
  const qmbtest::WString path = qmbtest::WidePath(WithBoth());
  qmbtest::SweepOptions options;
  options.min_failing_runs = 8;  // every call was failed once
  bool found = false;
  std::u16string text;
  qmbtest::FaultSweep(
      options, &Reset, [&] { found = Take(GetVersionArguments(path.c_str()), &text); },
      [&](const qmbtest::SweepRun& r) {
        // Checked in each run, failed or not: a fault may cost the value but must not alter it.
        if (found) {
          EXPECT_EQ(u"/a", text) << r.where();
        }
        // Only a failure of the last FreeLibrary may leave a value: nothing else follows the copy.
        if (!r.completed() && !r.Failed("FreeLibrary")) {
          EXPECT_FALSE(found) << r.where();
        }
        // When the release itself was made to fail, the reference is still held, so the count says
        // nothing in that run.
        if (!r.Failed("FreeLibrary")) {
          EXPECT_EQ(0u, qmbtest::ModuleReferenceCount(VersionPath())) << r.where();
        }
        if (r.completed()) {
          EXPECT_TRUE(found);
        }
      });
}

// A version.dll whose answers the test scripts.
struct Script {
  // The defaults describe a query that succeeds. The translation length is in bytes, two WORDs
  // making 4, while the value length is in characters and includes the NUL.
  BOOL info_result = TRUE;
  BOOL translation_found = TRUE;
  bool translation_null = false;
  UINT translation_length = 4;
  BOOL value_found = TRUE;
  bool value_null = false;
  UINT value_length = 4;
};
// Global because the fakes are handed out as plain export addresses and have no other way to reach
// the running case.
Script g_script;
const WORD kTranslation[2] = {0x0000, 0x04B0};
const WCHAR kValue[] = {'/', 'z', 'q', 0};

// The 7 and the 64 are arbitrary marks: FakeInfo succeeds only when the code under test passes
// both on unchanged.
DWORD FakeSize(LPCWSTR, LPDWORD handle) {
  *handle = 7;
  return 64;
}
BOOL FakeInfo(LPCWSTR, DWORD handle, DWORD size, LPVOID) {
  return handle == 7 && size == 64 && g_script.info_result;
}
// Fills in the address and length even when it reports failure, so a caller that looks at them
// without checking the return value would produce a text and fail the "no value" case. Any path
// other than the translation's is answered with the value.
BOOL FakeQuery(LPCVOID, LPCWSTR sub, LPVOID* value, PUINT length) {
  if (U16(sub) == u"\\VarFileInfo\\Translation") {
    *value = g_script.translation_null ? nullptr : const_cast<WORD*>(kTranslation);
    *length = g_script.translation_length;
    return g_script.translation_found;
  }
  *value = g_script.value_null ? nullptr : const_cast<WCHAR*>(kValue);
  *length = g_script.value_length;
  return g_script.value_found;
}

TEST_F(Host, ScriptedVersionDll) {
  const qmbtest::ModuleExports all = {
      {"GetFileVersionInfoSizeW", qmbtest::AsExport(&FakeSize)},
      {"GetFileVersionInfoW", qmbtest::AsExport(&FakeInfo)},
      {"VerQueryValueW", qmbtest::AsExport(&FakeQuery)},
  };
  struct Case {
    const char* name;
    Script script;
    const char* missing_export;
    bool found;
    std::u16string text;
  };
  Script s;
  // Starts from the default answers and changes what the case names, so a wrong result points at
  // that one answer.
  auto with = [&](auto change) {
    Script copy;
    change(copy);
    return copy;
  };
  // The last character of the reported length is taken as the terminator: of '/', 'z', 'q', NUL a
  // length of 4 gives "/zq", 3 gives "/z" and 2 gives "/". The array has only four elements, so
  // with a reported 9 the copy must stop at the NUL. At 0xFFFFFFFF the size in bytes, two per
  // character, no longer fits 32 bits and no text may come back.
  const Case cases[] = {
      {"as scripted", s, nullptr, true, u"/zq"},
      {"reported length 9 reads up to the NUL", with([](Script& x) { x.value_length = 9; }),
       nullptr, true, u"/zq"},
      {"reported length 3 loses the last character", with([](Script& x) { x.value_length = 3; }),
       nullptr, true, u"/z"},
      {"reported length 2", with([](Script& x) { x.value_length = 2; }), nullptr, true, u"/"},
      {"GetFileVersionInfoW fails", with([](Script& x) { x.info_result = FALSE; }), nullptr, false,
       u""},
      {"no translation table", with([](Script& x) { x.translation_found = FALSE; }), nullptr, false,
       u""},
      {"translation of 3 bytes", with([](Script& x) { x.translation_length = 3; }), nullptr, false,
       u""},
      {"translation table without address", with([](Script& x) { x.translation_null = true; }),
       nullptr, false, u""},
      {"no value", with([](Script& x) { x.value_found = FALSE; }), nullptr, false, u""},
      {"value without address", with([](Script& x) { x.value_null = true; }), nullptr, false, u""},
      {"value of length 0", with([](Script& x) { x.value_length = 0; }), nullptr, false, u""},
      {"a length whose block would not fit 32 bits",
       with([](Script& x) { x.value_length = 0xFFFFFFFFu; }), nullptr, false, u""},
      {"no GetFileVersionInfoW", s, "GetFileVersionInfoW", false, u""},
      {"no GetFileVersionInfoSizeW", s, "GetFileVersionInfoSizeW", false, u""},
      {"no VerQueryValueW", s, "VerQueryValueW", false, u""},
  };
  const size_t blocks = qmbtest::HeapBlockCount();
  for (const Case& c : cases) {
    Reset();
    qmbtest::ModuleExports exports = all;
    if (c.missing_export) exports.erase(c.missing_export);
    // Has to follow Reset, which drops registered modules and restores the default system
    // directory that VersionPath is built from.
    qmbtest::RegisterModule(VersionPath(), exports);
    g_script = c.script;
    // The file need not exist, since the fakes ignore the name they are given.
    WCHAR* text = GetVersionArguments(Wide(u"C:\\setup.exe").c_str());
    if (c.found) {
      ASSERT_NE(nullptr, text) << c.name;
      EXPECT_EQ(c.text, U16(text)) << c.name;
    } else {
      EXPECT_EQ(nullptr, text) << c.name;
    }
    MemFree(text);
    // Counted after the text is released, so what remains above the baseline would be a block the
    // function kept, on success or on an early exit.
    EXPECT_EQ(blocks, qmbtest::HeapBlockCount()) << c.name;
    EXPECT_EQ(0u, qmbtest::ModuleReferenceCount(VersionPath())) << c.name;
  }
}

// ---- appended argument block ------------------------------------------------------------------

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

TEST_F(Host, TheWindowIsMappedAtItsOffsetWithItsLength) {
  // From 65536 bytes on, the offset is (size / 65536 - 1) * 65536 in whole division. For 2705320
  // that is (41 - 1) * 65536 = 2621440, leaving 83880 bytes. The window thus has between 65536 and
  // 131071 bytes and starts on a multiple of 65536, as MapViewOfFile requires of an offset.
  struct Case {
    uint64_t size, offset, length;
  };
  // A file below 65,536 bytes has no window: it is closed again without a mapping.
  const Case cases[] = {
      {0, 0, 0},
      {65535, 0, 0},
      {65536, 0, 65536},
      {100000, 0, 100000},
      {131071, 0, 131071},
      {131072, 65536, 65536},
      {196608, 131072, 65536},
      {2705320, 2621440, 83880},
  };
  for (const Case& c : cases) {
    Reset();
    const fs::path path = dir_.File("w.exe");
    ASSERT_TRUE(qmbtest::WriteBytes(path, Bytes(c.size, 'x')));
    // The file holds no markers, so the text is null in each case; what this test checks is the
    // calls made on the way.
    WCHAR* text = GetAppendedArguments(qmbtest::WidePath(path).c_str());
    EXPECT_EQ(nullptr, text);
    MemFree(text);
    const bool window = c.size >= 65536;
    // The log shows offset and length in hex: "0x280000 0x147A8" for the largest file.
    EXPECT_EQ(window ? std::vector<std::string>({Hex(c.offset) + " " + Hex(c.length)})
                     : std::vector<std::string>(),
              Calls("MapViewOfFile"))
        << c.size;
    EXPECT_EQ(window ? std::vector<std::string>({"0x2 0x0"}) : std::vector<std::string>(),
              Calls("CreateFileMappingW"))
        << c.size;
    EXPECT_EQ(window ? 2u : 1u, qmbtest::CallCount("CloseHandle"))
        << c.size;  // file and mapping, at once
    EXPECT_EQ(window ? 1u : 0u, qmbtest::CallCount("UnmapViewOfFile")) << c.size;
    EXPECT_EQ(0u, qmbtest::MappedViewCount());
  }
}

TEST_F(Host, AppendedArgumentsUnderEveryScriptedFailure) {
  const fs::path path = dir_.File("a.exe");
  Bytes file(70001, 0);
  for (char c : std::string("<|/b|>")) file.push_back(static_cast<uint8_t>(c));
  ASSERT_TRUE(qmbtest::WriteBytes(path, file));
  const qmbtest::WString wide = qmbtest::WidePath(path);
  qmbtest::SweepOptions options;
  options.folder = dir_.path();
  options.outputs = {"a.exe"};
  bool found = false;
  std::u16string text;
  qmbtest::FaultSweep(
      options, &Reset, [&] { found = Take(GetAppendedArguments(wide.c_str()), &text); },
      [&](const qmbtest::SweepRun& r) {
        // A failed conversion leaves an empty string; a failed unmapping changes nothing of the
        // text.
        if (r.Failed("MultiByteToWideChar")) {
          ASSERT_TRUE(found) << r.where();
          EXPECT_EQ(u"", text) << r.where();
        } else if (!r.completed() && !r.Failed("UnmapViewOfFile")) {
          // Any other fault strikes before the text has been copied out, so there must be none; by
          // the time the view is unmapped the copy exists and is expected whole.
          EXPECT_FALSE(found) << r.where();
        } else {
          ASSERT_TRUE(found) << r.where();
          EXPECT_EQ(u"/b", text) << r.where();
        }
      });
}

// ---- command-line assembly --------------------------------------------------------------------

TEST_F(Host, AssemblyUnderEveryScriptedFailure) {
  REQUIRE_FIXTURE();
  const qmbtest::WString path = qmbtest::WidePath(WithBoth());
  const std::u16string line = u"\"C:\\dir\\setup.exe\" /x y";
  // A source that fails leaves an empty piece between its blanks; the result itself is whole.
  const std::set<std::u16string> acceptable = {
      u"\"C:\\dir\\setup.exe\"  /a /b /x y", u"\"C:\\dir\\setup.exe\"   /b /x y",
      u"\"C:\\dir\\setup.exe\"  /a  /x y", u"\"C:\\dir\\setup.exe\"    /x y"};
  const std::u16string full = u"\"C:\\dir\\setup.exe\"  /a /b /x y";
  bool saw_null = false, saw_partial = false;
  bool built = false;
  std::u16string text, room;
  qmbtest::FaultSweep(
      qmbtest::SweepOptions(),
      [&] {
        // The reset puts back the process's own command line, so the test's line is set after it,
        // anew for each run.
        Reset();
        qmbtest::SetCommandLine(line);
      },
      [&] {
        WCHAR* result = BuildEngineCommandLine(path.c_str(), 10);
        built = result != nullptr;
        text = U16(result);
        // 39 is the 10 characters asked for, the 28 added to them and the terminator. It is copied
        // here because the block is freed before the checks run.
        room = built ? U16(result + text.size(), 39) : u"";
        MemFree(result);
      },
      [&](const qmbtest::SweepRun& r) {
        if (!built) {
          saw_null = true;
          // Other faults may empty a piece but still give a command line. A failed allocation can
          // do either, depending on whether it was a source's block or the result's.
          EXPECT_TRUE(r.Failed("HeapAlloc")) << r.where();
          return;
        }
        EXPECT_EQ(1u, acceptable.count(text)) << r.where();
        if (r.completed()) {
          EXPECT_EQ(full, text);
        }
        saw_partial |= text != full;
        EXPECT_EQ(std::u16string(39, u'\0'), room) << r.where();
      });
  // The checks in the sweep depend on the outcome of each run; these two make sure that both a
  // missing and a partial result really occurred.
  EXPECT_TRUE(saw_null);
  EXPECT_TRUE(saw_partial);
}

TEST_F(Host, FailedAllocationsYieldNull) {
  REQUIRE_FIXTURE();
  const qmbtest::WString path = qmbtest::WidePath(WithBoth());
  qmbtest::SetCommandLine(u"setup.exe");
  const size_t blocks = qmbtest::HeapBlockCount();
  unsigned allocations = 0;
  {
    WCHAR* result = BuildEngineCommandLine(path.c_str(), 0);
    ASSERT_NE(nullptr, result);
    // One blank stands between each pair of pieces. Nothing follows the program name in this
    // command line, so the last piece is empty and its blank ends the text.
    EXPECT_EQ(u"setup.exe /a /b ", U16(result));
    MemFree(result);
    allocations = qmbtest::CallCount("HeapAlloc");
  }
  EXPECT_EQ(4u, allocations);  // version block, version text, appended text, result
  Reset();
  qmbtest::SetCommandLine(u"setup.exe");
  // A whole series of allocations is refused: with the first alone refused, the version arguments
  // would be empty but a command line would still be built.
  qmbtest::FailCall("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY, 100);
  EXPECT_EQ(nullptr, BuildEngineCommandLine(path.c_str(), 0));
  EXPECT_EQ(blocks, qmbtest::HeapBlockCount());
  // A huge extra room: the block would not fit, so there is none, and nothing is asked of the heap
  // for it.
  Reset();
  qmbtest::SetCommandLine(u"setup.exe");
  // In 32 bits, 0xFFFFFFF0 plus the 28 added characters wraps round to 12, so an unchecked sum
  // would give a block far smaller than promised.
  EXPECT_EQ(nullptr, BuildEngineCommandLine(path.c_str(), 0xFFFFFFF0u));
  EXPECT_EQ(blocks, qmbtest::HeapBlockCount());
}

// ---- the host layer's loader, system directory and command line ------------------------------

int FakeEntry(int x) { return x + 1; }

TEST_F(Host, LoaderReferenceCountsAndPins) {
  const std::u16string path = u"C:\\Temp\\Qmb0000001A.dll";
  qmbtest::RegisterModule(path, {{"_QmbMainW@8", qmbtest::AsExport(&FakeEntry)}});
  // Case and separators do not matter.
  HMODULE a = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  HMODULE b = LoadLibraryExW(Wide(u"c:/temp/QMB0000001a.DLL").c_str(), nullptr, 0);
  ASSERT_NE(nullptr, a);
  // The second spelling names the module already loaded, so it returns the same handle and adds a
  // reference.
  EXPECT_EQ(a, b);
  EXPECT_EQ(2u, qmbtest::ModuleReferenceCount(path));
  ASSERT_EQ(2u, qmbtest::LibraryLoads().size());
  EXPECT_EQ(static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH), qmbtest::LibraryLoads()[0].flags);
  EXPECT_EQ(0u, qmbtest::LibraryLoads()[1].flags);
  EXPECT_EQ(a, qmbtest::LibraryLoads()[1].result);
  EXPECT_EQ(std::vector<std::string>(
                {"C:\\Temp\\Qmb0000001A.dll flags=0x8", "c:/temp/QMB0000001a.DLL flags=0x0"}),
            Calls("LoadLibraryExW"));
  auto entry =
      reinterpret_cast<int (*)(int)>(reinterpret_cast<void*>(GetProcAddress(a, "_QmbMainW@8")));
  ASSERT_NE(nullptr, entry);
  // Calling through the address shows that the loader hands back the registered function itself,
  // not just something non-null.
  EXPECT_EQ(42, entry(41));
  SetLastError(0);
  // Export names are compared whole: the undecorated name does not find _QmbMainW@8.
  EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(a, "QmbMainW")));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr,
            reinterpret_cast<void*>(GetProcAddress(a, reinterpret_cast<LPCSTR>(1))));  // ordinal

  // Released until it is no longer loaded: non-zero twice (the second unloads), then zero.
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(1u, qmbtest::ModuleReferenceCount(path));
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(0u, qmbtest::ModuleReferenceCount(path));
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(a));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  // The handle's value is unchanged, but after the last release it no longer gives access to the
  // exports.
  EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(a, "_QmbMainW@8")));
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&entry)));  // never a module

  // Loaded afresh, pinned: every release succeeds and the module stays.
  HMODULE c = LoadLibraryExW(Wide(path).c_str(), nullptr, 0);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1u, qmbtest::ModuleReferenceCount(path));
  EXPECT_TRUE(qmbtest::PinModule(c));
  // Five releases against a single reference: without the pin the second would fail.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(FreeLibrary(c));
  EXPECT_EQ(1u, qmbtest::ModuleReferenceCount(path));
  // Resetting removes even a pinned module, so a pin cannot last into another test and the old
  // handle is refused from here on.
  qmbtest::ResetModules();
  EXPECT_EQ(0u, qmbtest::ModuleReferenceCount(path));
  EXPECT_FALSE(FreeLibrary(c));
  EXPECT_FALSE(qmbtest::PinModule(c));
}

TEST_F(Host, LoaderFailures) {
  const std::u16string path = u"C:\\Temp\\engine.dll";
  // Without exports the module can still be loaded, which is all this test needs.
  qmbtest::RegisterModule(path, {});
  // Scripted: the first call refuses the flag, as systems without it do; the call is logged.
  qmbtest::FailCall("LoadLibraryExW", 1, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(nullptr, LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  HMODULE m = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  EXPECT_NE(nullptr, m);
  // A refused load is recorded too, with its flags and a null result, so a test can see which
  // flags were tried first.
  ASSERT_EQ(2u, qmbtest::LibraryLoads().size());
  EXPECT_EQ(static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32), qmbtest::LibraryLoads()[0].flags);
  EXPECT_EQ(nullptr, qmbtest::LibraryLoads()[0].result);
  ASSERT_EQ(2u, qmbtest::CallLog().size());
  EXPECT_TRUE(qmbtest::CallLog()[0].injected);
  qmbtest::FailCall("FreeLibrary", 1, ERROR_GEN_FAILURE);
  EXPECT_FALSE(FreeLibrary(m));
  // An injected failure takes nothing away: the reference is still there for the real release that
  // follows.
  EXPECT_EQ(1u, qmbtest::ModuleReferenceCount(path));
  EXPECT_TRUE(FreeLibrary(m));
  // Paths nobody registered go to the host's loader.
  const fs::path text = dir_.File("text.dll");
  ASSERT_TRUE(qmbtest::WriteBytes(text, Bytes(100, 'x')));
  SetLastError(0);
  // A file that exists but is no library gives a different error from one that is missing, so
  // callers can tell the two apart.
  EXPECT_EQ(nullptr, LoadLibraryExW(qmbtest::WidePath(text).c_str(), nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_EXE_FORMAT), GetLastError());
  EXPECT_EQ(nullptr,
            LoadLibraryExW(qmbtest::WidePath(dir_.File("missing.dll")).c_str(), nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, LoadLibraryExW(Wide(u"").c_str(), nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(Host, SystemDirectoryAndCommandLineSettings) {
  WCHAR dir[MAX_PATH];
  // The returned length leaves out the terminator, as on Windows.
  EXPECT_EQ(19u, GetSystemDirectoryW(dir, MAX_PATH));
  EXPECT_EQ(std::u16string(qmbtest::kDefaultSystemDirectory), U16(dir));
  // Calls are numbered from the last reset, so one more than the count so far names the next call
  // without assuming how many were made.
  qmbtest::FailCall("GetSystemDirectoryW", qmbtest::CallCount("GetSystemDirectoryW") + 1,
                    ERROR_GEN_FAILURE);
  EXPECT_EQ(0u, GetSystemDirectoryW(dir, MAX_PATH));
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());

  // By default the command line is the process's own, program first.
  const std::u16string own = U16(GetCommandLineW());
  EXPECT_NE(std::u16string::npos, own.find(u"cmdline_host_test"));
  qmbtest::SetCommandLine(u"\"a b\" c");
  EXPECT_EQ(u"\"a b\" c", U16(GetCommandLineW()));
  qmbtest::ResetSystemSettings();
  EXPECT_EQ(own, U16(GetCommandLineW()));
}

}  // namespace
