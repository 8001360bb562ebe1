// qmbpack info and verify as a user runs them: what a built setup executable shows (as text and
// JSON, and the JSON of a file that cannot be read, as every command gives it), damage in either
// container and cut files that verify must name, and hostile files: texts that would steer a
// terminal or break JSON, a version resource of very many strings, a payload of very many entries
// (memory stays flat). Every case runs against the host qmbpack (suffix /host) and the Windows
// build's qmbpack.exe under Wine (/wine, skipped without a Windows build).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "pack/container_marks.h"
#include "pack/container_writer.h"
#include "pack/entry_ids.h"
#include "pack/file_facts.h"
#include "pack/guid.h"
#include "pack/le_bytes.h"
#include "pack/pe_checksum.h"
#include "pack/pe_image.h"
#include "pack/setup_build.h"
#include "pack/version_resource.h"
#include "support/pack_in_memory.h"
#include "support/tool_fixture.h"
#include "tools/qmbpack/json.h"
#include "tools/qmbpack/text.h"

namespace {

namespace fs = std::filesystem;
namespace pack = qmb::pack;
using qmb::pack::Put32;
using qmbtest::Bytes;
using qmbtest::Contains;
using qmbtest::FirstControl;
using qmbtest::HeadersMovedPastTheFirstPage;
using qmbtest::kPackageId;
using qmbtest::Lines;
using qmbtest::Qmbpack;
using qmbtest::ReadBytes;
using qmbtest::RunResult;
using qmbtest::Section;
using qmbtest::TemporaryFiles;
using qmbtest::Text;
using qmbtest::ValidJson;
using qmbtest::ValidUtf8;
using qmbtest::WriteBytes;

class Inspect : public qmbtest::Tool {};
QMB_TOOL_BINARIES(Inspect);

// ---- what was built -----------------------------------------------------------------------------

TEST_P(Inspect, InfoAndVerifyShowWhatWasBuilt) {
  const std::string out = dir_.File("setup.exe");
  std::vector<std::string> args = BuildArgs(out);
  args.insert(args.end(), {"--product-name", "Demo", "--product-version", "1.2.3", "--install-dir",
                           "%ProgramFiles%\\Demo", "--run", "bin\\tool.dll /quiet /log \"x y\"",
                           "--run-no-wait"});
  RunResult r = Qmbpack(args);
  ASSERT_EQ(0, r.status) << r.err;
  r = Qmbpack({"verify", out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out,
                       "verified: engine container 1 entry, payload container 7 entries (6 files, "
                       "their SHA-256 digests checked), PE checksum valid"))
      << r.out;

  r = Qmbpack({"info", out});
  EXPECT_EQ(0, r.status) << r.err;
  for (const char* fragment :
       {"PE checksum: stored",
        "(valid)",
        "signed: no",
        ".qmbstub",
        ".qmbarch",
        "CheckBlock",
        "dictionary 1.00 MiB",
        "entries: 7",
        "FFFFFFFFFFFF0001",
        "(= ContainerLength)",
        "PackageCode",
        kPackageId,
        "appended argument block: none",
        "2.1.0.7",
        " (manifest)\n",
        " data/noise.bin\n",
        "product name     \"Demo\"",
        "product version  \"1.2.3\"",
        "install folder   \"%ProgramFiles%\\Demo\"",
        "run              \"bin/tool.dll\" arguments \"/quiet /log \"x y\"\", not waited for",
        "files            6, ",
        "folders          2\n"}) {
    EXPECT_TRUE(Contains(r.out, fragment)) << fragment << "\n" << r.out;
  }
  r = Qmbpack({"info", "--json", out});
  EXPECT_EQ(0, r.status) << r.err;
  for (const char* fragment :
       {"\"valid\": true", "\"signed\": false", "\"section\": \".qmbarch\"",
        "\"id\": \"FFFFFFFFFFFF000F\"", "\"dictionary_size\": 1048576", "\"stream_problem\": null",
        "\"appended_arguments\": null",
        "\"PackageCode\": \"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\"", "\"manifest\": true",
        "\"name\": \"a.txt\"",
        "\"sha256\": \"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\"",
        "\"product_version\": \"1.2.3\"", "\"install_dir\": \"%ProgramFiles%\\\\Demo\"",
        "\"program\": \"bin/tool.dll\"", "\"arguments\": \"/quiet /log \\\"x y\\\"\"",
        "\"wait\": false", "\"file_count\": 6", "\"folder_count\": 2", "\"path\": \"data\""}) {
    EXPECT_TRUE(Contains(r.out, fragment)) << fragment;
  }
  EXPECT_EQ('}', r.out[r.out.size() - 2]);
  EXPECT_TRUE(ValidJson(r.out, dir_.File("info.json")));

  // A setup without a manifest: ids alone, and info says so.
  const std::string plain = BuiltWithoutManifest("plain.exe");
  r = Qmbpack({"info", plain});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "manifest: none")) << r.out;
  EXPECT_TRUE(Contains(r.out, "entries: 6")) << r.out;
  r = Qmbpack({"verify", "--json", plain});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "\"manifest\": false")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"payload_files\": null")) << r.out;
}

// ---- several files, and verify for scripts ------------------------------------------------------

TEST_P(Inspect, SeveralFilesInOneRunAndVerifyAsJson) {
  const std::string out = Built(), copy = dir_.File("copy.exe"), none = dir_.File("none.exe");
  fs::copy_file(out, copy);
  RunResult r = Qmbpack({"verify", "--json", out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(ValidJson(r.out, dir_.File("v.json"))) << r.out;
  for (const char* fragment :
       {"\"verified\": true", "\"problem\": null", "\"payload_entries\": 7", "\"payload_files\": 6",
        "\"manifest\": true", "\"engine_entries\": 1", "\"checksum_valid\": true"}) {
    EXPECT_TRUE(Contains(r.out, fragment)) << fragment << "\n" << r.out;
  }
  EXPECT_EQ('{', r.out[0]);

  // A file that fails does not stop the others; the exit code is the worst of them, each problem
  // is one line, and JSON stays one document: an array of one object per file.
  r = Qmbpack({"verify", out, none, copy});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(2u, Lines(r.out)) << r.out;
  EXPECT_TRUE(Contains(r.out, "copy.exe: verified: ")) << r.out;
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_TRUE(Contains(r.err, "none.exe\": no such file")) << r.err;
  r = Qmbpack({"verify", "--json", out, none, copy});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ('[', r.out[0]);
  EXPECT_TRUE(ValidJson(r.out, dir_.File("v.json"))) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"verified\": false")) << r.out;
  EXPECT_TRUE(Contains(r.out, "no such file")) << r.out;
  EXPECT_EQ(1u, Lines(r.err)) << r.err;

  r = Qmbpack({"info", out, copy});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find(out + ": ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\n\n" + copy + ": ")) << r.out;
  r = Qmbpack({"info", "--json", out, none, copy});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(ValidJson(r.out, dir_.File("i.json"))) << r.out;
  EXPECT_EQ('[', r.out[0]);
  EXPECT_TRUE(Contains(r.out, "\"file\": \"" + copy + "\"")) << r.out;

  // Every command's JSON names a file it cannot read in an object of its own, with its problem,
  // and claims nothing of what it could not look at.
  for (const char* command : {"info", "list", "verify"}) {
    SCOPED_TRACE(command);
    r = Qmbpack({command, "--json", none});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(ValidJson(r.out, dir_.File("one.json"))) << r.out;
    EXPECT_TRUE(Contains(r.out, "\"file\": \"" + none + "\"")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\"problem\": \"\\\"" + none + "\\\": no such file\"")) << r.out;
  }
  r = Qmbpack({"info", "--json", out});
  EXPECT_TRUE(Contains(r.out, "\n  \"problem\": null\n}")) << r.out;
  r = Qmbpack({"verify", "--json", license_});
  EXPECT_EQ(1, r.status);
  for (const char* fragment : {"\"verified\": false", "\"checksum_valid\": null",
                               "\"signed\": null", "\"appended_arguments\": null"}) {
    EXPECT_TRUE(Contains(r.out, fragment)) << fragment << "\n" << r.out;
  }
}

// ---- verify -------------------------------------------------------------------------------------

TEST_P(Inspect, VerifyNamesDamageInEitherContainerAndCutFiles) {
  const std::string out = Built();
  const std::vector<uint8_t> good = ReadBytes(out);
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(good, &image));
  const pack::PeSection* stub = Section(image, ".qmbstub");
  const pack::PeSection* arch = Section(image, ".qmbarch");
  ASSERT_NE(nullptr, stub);
  ASSERT_NE(nullptr, arch);
  const size_t s = stub->pointer_to_raw_data, a = arch->pointer_to_raw_data;
  const size_t s_len = ReadLe32(&good[s + 32]), a_len = ReadLe32(&good[a + 32]);

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> damage;
    bool fix_checksum;  // so that only the container checks can see the damage
    std::string message;
    bool unreadable = false;  // a container cannot be read whole: info says so too, exit 1
  };
  auto flip = [](size_t at) { return [at](std::vector<uint8_t>* f) { (*f)[at] ^= 0x01; }; };
  const Case cases[] = {
      {"engine FormatVersion", flip(s + 20), true,
       "engine container: its FormatVersion is 0x00090038", true},
      {"engine CheckBlock", flip(s + 66), true,
       "engine container: its CheckBlock words do not match", true},
      {"engine stream, early", flip(s + 90), true, "engine container: "},
      {"engine stream, middle", flip(s + s_len / 2), true, "engine container: "},
      {"engine stream, last byte", flip(s + s_len - 1), true, "engine container: "},
      {"engine ContainerLength", flip(s + 32), true,
       "engine container: the end marker ends at container offset"},
      {"payload Magic", flip(a + 16), true, "payload container: its Magic is not \"kpa3\"", true},
      {"payload stream, early", flip(a + 80), true, "payload container: "},
      {"payload stream, middle", flip(a + a_len / 2), true, "payload container: "},
      {"payload stream, last byte", flip(a + a_len - 1), true, "payload container: "},
      {"payload ContainerLength beyond its section", [&](auto* f) { (*f)[a + 34] ^= 0x10; }, true,
       "is larger than its section's raw data"},
      {"payload ContainerStamp (no reader looks at it)", flip(a + 3), false, "its PE checksum is"},
      {"zero fill behind the payload", flip(a + a_len + 1), false, "its PE checksum is"},
      {"cut inside the payload", [&](auto* f) { f->resize(a + a_len / 2); }, false,
       "it was cut short", true},
      {"one byte short", [](auto* f) { f->pop_back(); }, false, "it was cut short"},
      {"cut inside the engine", [&](auto* f) { f->resize(s + 100); }, false, "it was cut short",
       true},
      {"section table beyond the first 4 KiB",
       [](auto* f) { *f = HeadersMovedPastTheFirstPage(*f); }, true,
       "its .qmbstub section header ends beyond the first 4096 bytes, the only ones the launcher "
       "reads"},
      {"data behind the sections",
       [](auto* f) {
         f->insert(f->end(), {'j', 'u', 'n', 'k'});
       },
       true, "4 bytes behind its last section are not an appended argument block"},
      {"an image of 2 GiB", [&](auto* f) { Put32(f, image.checksum_offset - 8, 0x80000000u); },
       true,
       "(SizeOfImage 0x80000000), but a 32-bit process has 2 GiB of address space, so Windows "
       "could "
       "never start it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    c.damage(&bad);
    if (c.fix_checksum) {
      ASSERT_EQ("", qmbtest::UpdatePeChecksum(&bad));
    }
    ASSERT_TRUE(WriteBytes(dir_.File("bad.exe"), bad));
    const RunResult r = Qmbpack({"verify", dir_.File("bad.exe")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, "bad.exe\": ")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    if (c.unreadable) {
      // The same finding, the same exit code: info shows what it can, then names the container.
      const RunResult info = Qmbpack({"info", dir_.File("bad.exe")});
      EXPECT_EQ(1, info.status);
      EXPECT_EQ(1u, Lines(info.err)) << info.err;
      EXPECT_TRUE(Contains(info.err, " container: ")) << info.err;
      EXPECT_TRUE(Contains(info.out, "PE checksum")) << info.out;
    }
  }
  // Above 1.5 GiB of image the file verifies, with a warning.
  std::vector<uint8_t> large = good;
  Put32(&large, image.checksum_offset - 8, 0x70000000u);  // SizeOfImage
  ASSERT_EQ("", qmbtest::UpdatePeChecksum(&large));
  ASSERT_TRUE(WriteBytes(dir_.File("large.exe"), large));
  RunResult r = Qmbpack({"verify", dir_.File("large.exe")});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_TRUE(
      Contains(r.err, "qmbpack: \"" + dir_.File("large.exe") + "\": its image takes 1.75 GiB"))
      << r.err;
  EXPECT_EQ("", Qmbpack({"verify", out}).err);

  // A truncation at every 4 KiB of the file is caught (every 12 KiB under Wine, where each run
  // costs a start of Wine).
  const size_t step = OnWine() ? 12288 : 4096;
  for (size_t cut = 4096; cut < good.size(); cut += step) {
    std::vector<uint8_t> bad(good.begin(), good.begin() + cut);
    ASSERT_TRUE(WriteBytes(dir_.File("cut.exe"), bad));
    EXPECT_EQ(1, Qmbpack({"verify", dir_.File("cut.exe")}).status) << cut;
  }
}

// ---- command lines that are wrong in themselves
// ---------------------------------------------------

TEST_P(Inspect, UsageErrorsExitWithTwo) {
  const std::string out = Built();
  ExpectUsageErrors(
      {
          {{"info"}, "name the setup executable to read (FILE) (qmbpack info --help"},
          {{"info", out, "--extra"}, "--extra"},
          {{"info", "-"}, "\"-\" (standard input or output) is not supported"},
          {{"verify"}, "name the setup executable to read (FILE) (qmbpack verify --help"},
          {{"info", out, "--json=maybe"}, "--json takes no value (\"maybe\" given)"},
          {{"verify", out, "--json=maybe"}, "--json takes no value (\"maybe\" given)"},
      },
      out);
}

// ---- hostile files ------------------------------------------------------------------------------

TEST(ToolText, FileTextsAreEscapedForTheTerminalAndForJson) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;     // as they stand in the file (or as UTF-8 from UTF-16)
    std::string terminal;  // what the text output shows
    std::string json;      // between the quotes of the JSON string
  };
  const Case cases[] = {
      {"plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x1B[2J", "\\x1B[2J", "\\u001b[2J"},                                 // clears the screen
      {"\x1B]0;title\x07", "\\x1B]0;title\\x07", "\\u001b]0;title\\u0007"},  // sets the title, BEL
      {"tab\there\nline\r", "tab\\x09here\\x0Aline\\x0D", "tab\\there\\nline\\r"},
      {"del\x7F", "del\\x7F", "del\\u007f"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\u009B2J", "csi\\u009b2J"},  // C1 as a code point
      {"nel\xC2\x85", "nel\\u0085", "nel\\u0085"},
      {std::string("nul\0x", 5), "nul\\x00x", "nul\\u0000x"},
      {"\x9B"
       "2J",
       "\\x9B2J", fffd + "2J"},  // a lone 8-bit CSI byte
      {"\xFF\xFE", "\\xFF\\xFE", fffd + fffd},
      {"\xC0\xAF", "\\xC0\\xAF", fffd + fffd},                                  // overlong '/'
      {"\xED\xA0\x80", "\\xED\\xA0\\x80", fffd + fffd + fffd},                  // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"cut\xE2\x82", "cut\\xE2\\x82", "cut" + fffd + fffd},
      {"\"q\" \\b", "\"q\" \\b", "\\\"q\\\" \\\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal);
    EXPECT_EQ(c.terminal, qmbpack::TerminalText(c.bytes));
    std::ostringstream json;
    qmbpack::JsonWriter writer(json);
    writer.String(c.bytes);
    EXPECT_EQ("\"" + c.json + "\"", json.str());
    EXPECT_TRUE(ValidUtf8(json.str()));
    EXPECT_EQ(std::string::npos, FirstControl(qmbpack::TerminalText(c.bytes)));
  }
  // UTF-16 from the file: a lone surrogate is replaced before the escaping.
  EXPECT_EQ("a" + fffd + "\\x1B", qmbpack::PrintableUtf8(std::u16string{u'a', 0xD800, 0x1B}));
}

TEST_P(Inspect, HostileTextsNeverReachTheTerminalAndJsonStaysValid) {
  const std::string out = dir_.File("hostile.exe");
  std::vector<std::string> args = BuildArgs(out);
  args.insert(args.end(), {"--product-name", "\x1B[2J\x1B]0;owned\x07", "--company-name",
                           "csi\xC2\x9B"
                           "31m",
                           "--arguments", "/x\x1B[1m"});
  RunResult r = Qmbpack(args);
  ASSERT_EQ(0, r.status) << r.err;
  r = Qmbpack({"args", out, "--set", "/bell\x07\x7F"});
  ASSERT_EQ(0, r.status) << r.err;
  // A section name of raw bytes that are neither text nor UTF-8, and a lone surrogate in a value.
  std::vector<uint8_t> file = ReadBytes(out);
  const char name[8] = {'\x1B', '[', '2', 'J', '\x9B', '\xFF', '\x07', '\xC3'};
  std::copy(name, name + 8, file.begin() + 0x80 + 24 + 0xE0 + 40);  // the second section, .rsrc
  pack::VersionNode node;
  ASSERT_EQ(
      "", pack::FindVersionNode(file, {u"StringFileInfo", u"000004b0", u"FileDescription"}, &node));
  file[node.value_offset] = 0x00, file[node.value_offset + 1] = 0xD8;
  ASSERT_TRUE(WriteBytes(out, file));

  const std::vector<std::vector<std::string>> commands = {
      {"info", out},         {"info", "--json", out}, {"args", out},
      {"version-args", out}, {"list", out},           {"verify", out},
  };
  std::map<std::string, std::string> outputs;
  for (const auto& command : commands) {
    const std::string what = command[0] + (command[1] == "--json" ? " --json" : "");
    r = Qmbpack(command);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": " << r.status;
    for (const std::string* text : {&r.out, &r.err}) {
      EXPECT_TRUE(ValidUtf8(*text)) << what << ":\n" << *text;
      const size_t at = FirstControl(*text);
      EXPECT_EQ(std::string::npos, at) << what << ": at " << at << ":\n" << *text;
    }
    outputs[what] = r.out;
  }
  for (const char* fragment :
       {"\\x1B[2J\\x9B\\xFF\\x07\\xC3", "\"\\x1B[2J\\x1B]0;owned\\x07\"", "\"csi\\u009B31m\"",
        "\"/x\\x1B[1m\"", ": \"/bell\\x07\\x7F\"", "\"\xEF\xBF\xBD\""}) {
    EXPECT_TRUE(Contains(outputs["info"], fragment)) << fragment << "\n" << outputs["info"];
  }
  for (const char* fragment :
       {"\"name\": \"\\u001b[2J\xEF\xBF\xBD\xEF\xBF\xBD\\u0007\xEF\xBF\xBD\"",
        "\"ProductName\": \"\\u001b[2J\\u001b]0;owned\\u0007\"",
        "\"CompanyName\": \"csi\\u009b31m\"", "\"text\": \"/bell\\u0007\\u007f\""}) {
    EXPECT_TRUE(Contains(outputs["info --json"], fragment)) << fragment << "\n"
                                                            << outputs["info --json"];
  }
  EXPECT_EQ("utf8: /bell\\x07\\x7F\n", outputs["args"]);
  EXPECT_EQ("/x\\x1B[1m\n", outputs["version-args"]);
}

TEST_P(Inspect, AVersionResourceOfManyStringsIsReadWhole) {
  // About 1,800 strings fill the 64 KiB a version resource can have; every one is shown.
  constexpr size_t kStrings = 1800;
  ASSERT_TRUE(WriteBytes(launcher_, qmbtest::MakeLauncher(kStrings)));
  const std::string out = Built();
  RunResult r = Qmbpack({"info", "--json", out});
  ASSERT_EQ(0, r.status) << r.err;
  for (size_t i : {size_t{1}, kStrings / 2, kStrings}) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(Contains(r.out, "\"X" + n + "\": \"v" + n + "\"")) << n;
  }
  EXPECT_TRUE(Contains(r.out, "\"PackageCode\": \"" + std::string(kPackageId) + "\""));
  r = Qmbpack({"info", out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "\n  X" + std::to_string(kStrings) + " "))
      << r.out.substr(r.out.size() - 500);
}

// Runs qmbpack under GNU time, which forks it from a small process of its own, so that the peak
// resident set it reports is qmbpack's alone (a child forked from the test would start with the
// test's). ASan's quarantines, the global one and each thread's, are switched off: they keep freed
// blocks (the thread's up to 1 MiB), which a walk that frees a few small blocks per entry fills.
RunResult QmbpackPeak(const std::vector<std::string>& args, long* peak_kib) {
  std::vector<std::string> all = {"/usr/bin/time", "-f", "peak-kib %M", QMBPACK_BIN};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = qmbtest::Run(
      all, {{"ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
  const size_t at = r.err.rfind("peak-kib ");
  *peak_kib = at == std::string::npos ? -1 : std::stol(r.err.substr(at + 9));
  if (at != std::string::npos) r.err.erase(at);
  return r;
}

// A payload of very many empty entries, the shape of an entry-count bomb: every command walks it
// as a stream, so memory does not grow with the count. Peak memory is compared against the same
// command on a payload of few such entries.
TEST_P(Inspect, AnEntryCountBombIsWalkedAsAStream) {
  ASSERT_EQ(0, access("/usr/bin/time", X_OK)) << "GNU time (package time) is needed";
  auto bomb = [&](size_t count, const std::string& name) {
    pack::SetupRequest request;
    EXPECT_EQ("", qmbtest::StartSetupRequest(launcher_, engine_, 64u << 10, &request));
    request.payload.resize(count);
    for (size_t i = 0; i < count; ++i) request.payload[i].id = i + 1;
    pack::SetupResult result;
    EXPECT_EQ("", pack::BuildSetupFile(request, dir_.File(name), &result));
    return dir_.File(name);
  };
  constexpr size_t kMany = 100000;
  const std::string small = bomb(500, "small.exe"), big = bomb(kMany, "big.exe");
  struct Case {
    std::vector<std::string> args;  // the file is appended
    std::string shows;              // in the output for the big file
  };
  const Case cases[] = {
      {{"verify"}, "payload container " + std::to_string(kMany) + " entries"},
      {{"list"}, "\n" + pack::FormatEntryId(kMany) + " "},
      {{"info"}, "entries: " + std::to_string(kMany) + "\n"},
      {{"info", "--json"}, "\"entry_count\": " + std::to_string(kMany) + ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.push_back(small);
    long few_kib = 0, many_kib = 0;
    const RunResult few = QmbpackPeak(args, &few_kib);
    ASSERT_EQ(0, few.status) << few.err;
    args.back() = big;
    const RunResult many = QmbpackPeak(args, &many_kib);
    ASSERT_EQ(0, many.status) << many.err;
    EXPECT_EQ("", many.err);
    EXPECT_TRUE(Contains(many.out, c.shows)) << many.out.substr(0, 2000);
    // 200 times the entries: holding them would take several MiB more.
    ASSERT_GT(few_kib, 0);
    EXPECT_LT(many_kib - few_kib, 2 * 1024)
        << few_kib << " KiB for 500 entries, " << many_kib << " for " << kMany;
  }
}

}  // namespace
