// qmbpack list and extract as a user runs them: a built payload listed (as text and JSON, with
// and without an id map, several files at once) and extracted back byte for byte (as <id>.bin,
// under the id map's names, one entry to a file), the refusals as one line, nothing written
// through a link or over a file unasked (a folder swapped for a link while the extraction runs
// included), names that Windows takes for one, long names and deep folders, printed paths that
// cannot steer a terminal, the stop at the first failure, the usage errors, and non-ASCII names
// and blanks through every command. Every case runs against the host qmbpack (suffix /host) and the
// Windows build's qmbpack.exe under Wine (/wine, skipped without a Windows build).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "container/format.h"
#include "pack/container_marks.h"
#include "pack/container_writer.h"
#include "pack/entry_ids.h"
#include "pack/file_facts.h"
#include "pack/guid.h"
#include "pack/setup_build.h"
#include "qmb_platform_test.h"
#include "support/child_process.h"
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
using qmbtest::ValidJson;
using qmbtest::WriteBytes;

class Entries : public qmbtest::Tool {
 protected:
  // The id of the payload file `name` (below the payload folder) in the last build's id map.
  std::string IdOf(const std::string& name) const {
    for (const auto& [id, path] : IdMap()) {
      if (path == payload_ + "/" + name) return id;
    }
    ADD_FAILURE() << name << " is not in the id map";
    return "";
  }

  // The extraction of every entry under the id map's names into `folder`, with `extra` arguments.
  RunResult ExtractAll(const std::string& setup, const std::string& folder,
                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"extract", setup, "--all", "--id-map", dir_.File("ids.txt"),
                                     "-d",      folder};
    args.insert(args.end(), extra.begin(), extra.end());
    return Qmbpack(args);
  }

  // big.exe of the payload folder with big.bin, `size` bytes that do not compress, stored at
  // level 0: decoding it takes long enough to be watched or interrupted.
  std::string BuiltBig(size_t size, uint32_t seed) {
    EXPECT_TRUE(WriteBytes(payload_ + "/big.bin", qmbtest::NoiseBytes(size, seed)));
    const std::string setup = dir_.File("big.exe");
    const RunResult r =
        qmbtest::Run({QMBPACK_BIN, "build", "-q", "--launcher", launcher_, "--engine", engine_,
                      "-o", setup, "--folder", payload_, "--level", "0", "--payload-dictionary",
                      "1MiB", "--engine-dictionary", "1MiB"});
    EXPECT_EQ(0, r.status) << r.err;
    return setup;
  }
};
QMB_TOOL_BINARIES(Entries);

// ---- the round trip -----------------------------------------------------------------------------

TEST_P(Entries, RoundTripGivesBackEveryFileByteForByte) {
  const std::string out = BuiltWithoutManifest();
  RunResult r;
  // 64-bit values as strings, and each time as ISO 8601 text beside it.
  const std::string engine_time = std::to_string(pack::FileTimeFromUnix(1650000000, 0));
  r = Qmbpack({"list", out, "--container", "engine", "--json"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(ValidJson(r.out, dir_.File("list.json"))) << r.out;
  for (const std::string& part :
       {std::string("\"id\": \"FFFFFFFFFFFF000F\""), "\"last_write_time\": \"" + engine_time + "\"",
        std::string("\"last_write_time_utc\": \"2022-04-15T05:20:00Z\""),
        std::string("\"problem\": null")}) {
    EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << r.out;
  }
  r = Qmbpack({"list", out, "--json", "--id-map", dir_.File("ids.txt")});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(ValidJson(r.out, dir_.File("list.json"))) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"name\": \"bin/tool.dll\"")) << r.out;
  r = Qmbpack({"list", out, "--id-map", dir_.File("ids.txt")});
  EXPECT_TRUE(Contains(r.out, " data/noise.bin\n")) << r.out;

  // The output folder is made as tar -C users expect; with the id map, the tree comes back.
  const std::string folder = dir_.File("out/new");
  r = Qmbpack({"extract", out, "--all", "-d", folder});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(6u, Lines(r.out));
  const std::map<std::string, std::string> ids = IdMap();
  ASSERT_EQ(6u, ids.size());
  for (const auto& [id, original] : ids) {
    EXPECT_EQ(ReadBytes(original), ReadBytes(folder + "/" + id + ".bin")) << original;
  }
  r = Qmbpack({"extract", out, "--all", "--id-map", dir_.File("ids.txt"), "-d", dir_.File("tree")});
  ASSERT_EQ(0, r.status) << r.err;
  for (const char* name :
       {"a.txt", "empty.dat", "bin/tool.dll", "data/mixed.bin", "data/noise.bin"}) {
    EXPECT_EQ(ReadBytes(payload_ + "/" + name), ReadBytes(dir_.File("tree/") + name)) << name;
  }
  EXPECT_EQ(ReadBytes(license_),
            ReadBytes(dir_.File("tree/license.txt")));  // an absolute name: its last part
  r = Qmbpack({"extract", out, "--container", "engine", "--id", "FFFFFFFFFFFF000F", "-o",
               dir_.File("engine.dll")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(ReadBytes(engine_), ReadBytes(dir_.File("engine.dll")));
  struct stat st;
  ASSERT_EQ(0, stat(dir_.File("engine.dll").c_str(), &st));
  EXPECT_EQ(1650000000, st.st_mtime);  // the entry's last-write time
  EXPECT_TRUE(qmbtest::TemporaryFiles(folder).empty());
  EXPECT_TRUE(qmbtest::TemporaryFiles(dir_.path()).empty());
}

// ---- list and extract ---------------------------------------------------------------------------

TEST_P(Entries, ListAndExtractOneContainer) {
  const std::string out = BuiltWithoutManifest();
  RunResult r = Qmbpack({"list", out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(7u, Lines(r.out));  // a heading and six entries
  EXPECT_EQ(0u, r.out.find("id ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nFFFFFFFFFFFF0001 ")) << r.out;
  r = Qmbpack({"list", out, "--container", "engine"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(2u, Lines(r.out));
  EXPECT_TRUE(Contains(r.out, "\nFFFFFFFFFFFF000F ")) << r.out;

  r = Qmbpack({"extract", out, "--id", "fixed:1", "-d", dir_.path()});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(ReadBytes(license_), ReadBytes(dir_.File("FFFFFFFFFFFF0001.bin")));
  // --id takes one value: the file may follow it.
  r = Qmbpack({"extract", "--id", "fixed:1", out, "-d", dir_.File("after")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(ReadBytes(license_), ReadBytes(dir_.File("after/FFFFFFFFFFFF0001.bin")));

  ASSERT_TRUE(
      WriteBytes(dir_.File("bad-ids.txt"), Bytes("FFFFFFFFFFFF0001\tlicense.txt\n12\tx\n")));
  ASSERT_TRUE(WriteBytes(dir_.File("notab.txt"), Bytes("FFFFFFFFFFFF0001 license.txt\n")));
  ASSERT_TRUE(WriteBytes(dir_.File("escape.txt"), Bytes("FFFFFFFFFFFF0001\tC:\\x\n")));
  ASSERT_TRUE(
      WriteBytes(dir_.File("zero.txt"), Bytes(std::string("FFFFFFFFFFFF0001\tli\0c\n", 22))));
  ASSERT_TRUE(WriteBytes(dir_.File("short.txt"), Bytes("0xFFFFFFFFFF0001\tx\n")));
  ASSERT_TRUE(WriteBytes(dir_.File("steer.txt"), Bytes("\x1B]0;title\x07\tx\n")));
  // A name whose last part no file system takes, below folders the extraction makes first.
  const std::string too_long(300, 'x');
  ASSERT_TRUE(qmbtest::WriteText(dir_.File("long.txt"),
                                 IdOf("a.txt") + "\tmade/deeper/" + too_long + "\n"));
  fs::create_directories(dir_.File("kept"));
  if (!OnWine()) {
    ASSERT_EQ(0, mkfifo(dir_.File("fifo").c_str(), 0600));
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"list", launcher_}, "loader.exe\": has no .qmbarch section"},
      {{"list", dir_.File("none.exe")}, "none.exe\": no such file"},
      {{"list", license_}, "license.txt\": not a PE file"},
      {{"list", out, "--id-map", dir_.File("none.txt")}, "none.txt\": no such file (an id map)"},
      {{"list", out, "--id-map", dir_.File("bad-ids.txt")},
       "bad-ids.txt\": line 2: \"12\" is not an entry id of 16"},
      {{"extract", out, "--all", "--id-map", dir_.File("notab.txt")},
       "notab.txt\": line 1: no tab between"},
      {{"extract", out, "--all", "--id-map", dir_.File("escape.txt")},
       "escape.txt\": line 1: a backslash that is not one of"},
      {{"extract", out, "--all", "--id-map", dir_.File("zero.txt"), "-d", dir_.File("z")},
       "zero.txt\": line 1: the name holds a NUL character"},
      {{"list", out, "--id-map", dir_.File("short.txt")},
       "\"0xFFFFFFFFFF0001\" is not an entry id of 16 hexadecimal digits"},
      // The id map's text is shown escaped, as everything taken from a file is.
      {{"list", out, "--id-map", dir_.File("steer.txt")},
       "line 1: \"\\x1B]0;title\\x07\" is not an entry id"},
      {{"extract", out, "--all", "-d", license_}, "license.txt\": not a folder"},
      {{"extract", out, "--id", "1234", "-d", dir_.path()},
       "the payload container has no entry 0000000000001234"},
      // A failed extraction takes back the folders it made, never one that was there.
      {{"extract", out, "--id", "1234", "-d", dir_.File("made/deeper")},
       "the payload container has no entry 0000000000001234"},
      {{"extract", out, "--id", IdOf("a.txt"), "--id-map", dir_.File("long.txt"), "-d",
        dir_.File("fresh")},
       too_long.substr(0, 20)},
      {{"extract", out, "--id", IdOf("a.txt"), "--id-map", dir_.File("long.txt"), "-d",
        dir_.File("kept")},
       too_long.substr(0, 20)},
  };
  for (const Case& c : cases) {
    r = Qmbpack(c.args);
    EXPECT_EQ(1, r.status) << c.message;
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(std::string::npos, qmbtest::FirstControl(r.err)) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_.File("0000000000001234.bin")));
  EXPECT_FALSE(fs::exists(dir_.File("made")));
  EXPECT_FALSE(fs::exists(dir_.File("fresh")));
  EXPECT_TRUE(fs::is_directory(dir_.File("kept")));
  EXPECT_TRUE(fs::is_empty(dir_.File("kept")));
  // An id map that is a FIFO is refused at once, never waited on.
  if (!OnWine()) {
    r = Qmbpack({"list", out, "--id-map", dir_.File("fifo")});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(r.err, "fifo\": not a regular file (an id map)")) << r.err;
  }

  // A map as editors save it: a byte-order mark and lines ending in CR LF.
  ASSERT_TRUE(
      WriteBytes(dir_.File("crlf.txt"), Bytes("\xEF\xBB\xBF" + IdOf("a.txt") + "\ta.txt\r\n" +
                                              IdOf("empty.dat") + "\tsub/empty.dat\r\n")));
  r = Qmbpack({"list", out, "--id-map", dir_.File("crlf.txt")});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, " a.txt\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, " sub/empty.dat\n")) << r.out;
  r = Qmbpack(
      {"extract", out, "--all", "--id-map", dir_.File("crlf.txt"), "-d", dir_.File("crlf")});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("hello\n", Text(ReadBytes(dir_.File("crlf/a.txt"))));
  EXPECT_TRUE(fs::exists(dir_.File("crlf/sub/empty.dat")));
  EXPECT_TRUE(qmbtest::TemporaryFiles(dir_.path()).empty());
}

// -o with a bare name writes into the current folder, and shows the name as given.
TEST_P(Entries, ABareOutputNameGoesToTheCurrentFolder) {
  const std::string out = Built(), here = dir_.File("here");
  fs::create_directories(here);
  RunResult r = Qmbpack({"extract", out, "--id", "fixed:1", "-o", "one.bin"}, {}, here);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("one.bin\n", r.out);
  EXPECT_EQ(ReadBytes(license_), ReadBytes(here + "/one.bin"));
  r = Qmbpack({"extract", out, "--id", IdOf("a.txt"), "-o", "one.bin"}, {}, here);
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "qmbpack: \"one.bin\": exists; --overwrite replaces it")) << r.err;
  r = Qmbpack({"extract", out, "--id", IdOf("a.txt"), "-o", "one.bin", "--overwrite"}, {}, here);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("hello\n", Text(ReadBytes(here + "/one.bin")));
  EXPECT_TRUE(TemporaryFiles(here).empty());
}

// ---- never through a link, never over a file unasked
// ---------------------------------------------

TEST_P(Entries, ExtractWritesNothingThroughALinkNorOverAFileUnasked) {
  const std::string out = BuiltWithoutManifest();
  const std::string outside = dir_.File("outside"), victim = outside + "/victim";
  const std::string folder = dir_.File("x"), elsewhere = dir_.File("elsewhere");
  auto put = [](const std::string& path, const std::string& text) {
    ASSERT_TRUE(WriteBytes(path, Bytes(text)));
  };
  // A map that names the setup executable itself, extracted into its folder.
  put(dir_.File("self.txt"), IdOf("a.txt") + "\tsetup.exe\n");
  struct Case {
    const char* what;
    std::function<void()> plant;     // what stands in the folder x before the extraction
    std::vector<std::string> args;   // extract's arguments after the file; empty: ExtractAll
    std::vector<std::string> extra;  // with ExtractAll
    std::string message;             // empty: exit 0; else part of the one line of exit 1
    std::function<void()> check;     // afterwards
    bool posix_only = false;         // Wine shows no link that leads nowhere to a program
  };
  const std::string hello = "hello\n";
  const Case cases[] = {
      {"a link to a file, planted under an entry's name",
       [&] { fs::create_symlink(victim, folder + "/a.txt"); },
       {},
       {},
       "a.txt\": exists; --overwrite replaces it",
       [&] { EXPECT_TRUE(fs::is_symlink(folder + "/a.txt")); }},
      {"--overwrite replaces that link, never what it leads to",
       [&] { fs::create_symlink(victim, folder + "/a.txt"); },
       {},
       {"--overwrite"},
       "",
       [&] {
         EXPECT_FALSE(fs::is_symlink(folder + "/a.txt"));
         EXPECT_EQ(hello, Text(ReadBytes(folder + "/a.txt")));
       }},
      {"a link to a folder where a folder is needed",
       [&] { fs::create_directory_symlink(outside, folder + "/bin"); },
       {},
       {"--overwrite"},
       "bin\": is a symbolic link; nothing is written through links below the output folder",
       [&] { EXPECT_TRUE(fs::is_symlink(folder + "/bin")); }},
      {"a link that leads nowhere, where a file goes",
       [&] { fs::create_symlink(dir_.File("gone/a.txt"), folder + "/a.txt"); },
       {},
       {},
       "a.txt\": exists; --overwrite replaces it",
       [&] { EXPECT_FALSE(fs::exists(dir_.File("gone"))); },
       true},
      {"a file where a folder is needed",
       [&] { put(folder + "/data", "data"); },
       {},
       {},
       "data\": is a file, not a folder",
       [&] { EXPECT_EQ("data", Text(ReadBytes(folder + "/data"))); }},
      {"a file that exists",
       [&] { put(folder + "/a.txt", "old"); },
       {},
       {},
       "a.txt\": exists; --overwrite replaces it",
       [&] { EXPECT_EQ("old", Text(ReadBytes(folder + "/a.txt"))); }},
      {"--overwrite replaces it",
       [&] { put(folder + "/a.txt", "old"); },
       {},
       {"--overwrite"},
       "",
       [&] { EXPECT_EQ(hello, Text(ReadBytes(folder + "/a.txt"))); }},
      {"the output folder itself a link, which the user named",
       [&] {
         fs::remove(folder);
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       },
       {},
       {},
       "",
       [&] { EXPECT_EQ(hello, Text(ReadBytes(elsewhere + "/a.txt"))); }},
      {"-o naming a file that exists",
       [&] { put(folder + "/one.bin", "old"); },
       {"--id", "fixed:1", "-o", folder + "/one.bin"},
       {},
       "one.bin\": exists; --overwrite replaces it",
       [&] { EXPECT_EQ("old", Text(ReadBytes(folder + "/one.bin"))); }},
      {"-o naming the setup executable read",
       [] {},
       {"--id", "fixed:1", "-o", out, "--overwrite"},
       {},
       "setup.exe\": is an input of this extraction",
       [] {}},
      {"-o naming the response file read",
       [&] { put(folder + "/options.txt", "--overwrite\n"); },
       {"--id", "fixed:1", "-o", folder + "/options.txt", "@" + folder + "/options.txt"},
       {},
       "options.txt\": is an input of this extraction",
       [&] { EXPECT_EQ("--overwrite\n", Text(ReadBytes(folder + "/options.txt"))); }},
      {"--overwrite replaces a read-only file by a new one: its other hard links keep it all",
       [&] {
         put(folder + "/a.txt", "old");
         fs::create_hard_link(folder + "/a.txt", dir_.File("hard-link"));
         ASSERT_EQ(0, chmod((folder + "/a.txt").c_str(), 0444));
       },
       {},
       {"--overwrite"},
       "",
       [&] {
         EXPECT_EQ(hello, Text(ReadBytes(folder + "/a.txt")));
         EXPECT_EQ("old", Text(ReadBytes(dir_.File("hard-link"))));
         struct stat st;
         ASSERT_EQ(0, stat(dir_.File("hard-link").c_str(), &st));
         EXPECT_EQ(0444u, st.st_mode & 0777);  // read-only, under Wine the attribute too
         EXPECT_EQ(1u, st.st_nlink);
         fs::remove(dir_.File("hard-link"));
       }},
      {"an id map naming the setup executable read, into its folder",
       [] {},
       {"--all", "--id-map", dir_.File("self.txt"), "-d", dir_.path(), "--overwrite"},
       {},
       "setup.exe\": is an input of this extraction",
       [] {}},
  };
  const std::vector<uint8_t> setup = ReadBytes(out);
  for (const Case& c : cases) {
    if (c.posix_only && OnWine()) continue;
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::remove_all(outside);
    fs::remove_all(elsewhere);
    fs::create_directories(folder);
    fs::create_directories(outside);
    put(victim, "victim");
    c.plant();
    std::vector<std::string> args = {"extract", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = c.args.empty() ? ExtractAll(out, folder, c.extra) : Qmbpack(args);
    if (c.message.empty()) {
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(1u, Lines(r.err)) << r.err;
      EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    }
    c.check();
    // Nothing went through a link: the outside folder holds its one file, unchanged, and the
    // setup executable read is whole.
    size_t outside_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(outside))
      outside_files += e.is_regular_file();
    EXPECT_EQ(1u, outside_files);
    EXPECT_EQ("victim", Text(ReadBytes(victim)));
    EXPECT_EQ(setup, ReadBytes(out));
    EXPECT_TRUE(TemporaryFiles(folder).empty());
    EXPECT_TRUE(TemporaryFiles(dir_.path()).empty());
  }
}

// A folder of the output replaced by a link while the extraction writes into it: what follows
// lands in the folder that was entered, or the extraction stops; nothing reaches the link's target.
TEST_P(Entries, AFolderSwappedForALinkDuringExtractionRedirectsNothing) {
  constexpr int kFiles = 120;
  const std::string tree = dir_.File("tree"), setup = dir_.File("long.exe");
  fs::create_directories(tree + "/d");
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(WriteBytes(tree + "/d/f" + std::to_string(1000 + i),
                           qmbtest::NoiseBytes(256 << 10, static_cast<uint32_t>(7 + i))));
  }
  // Built by the host program, the fast one; the extraction is the program under test.
  RunResult r =
      qmbtest::Run({QMBPACK_BIN, "build", "-q", "--launcher", launcher_, "--engine", engine_, "-o",
                    setup, "--folder", tree, "--id-map", dir_.File("ids.txt"), "--level", "0",
                    "--payload-dictionary", "1MiB", "--engine-dictionary", "1MiB"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string folder = dir_.File("out"), outside = dir_.File("outside");
  fs::create_directories(folder);
  fs::create_directories(outside);

  std::thread extraction([&] { r = ExtractAll(setup, folder); });
  // As soon as the first file stands in out/d, out/d moves away and a link to outside takes its
  // place.
  size_t at_swap = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder + "/d", error)) {
      if (e.path().extension() != ".tmp") ++at_swap;
    }
    if (at_swap > 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::rename(folder + "/d", folder + "/moved");
  fs::create_directory_symlink(outside, folder + "/d");
  extraction.join();
  ASSERT_GT(at_swap, 0u) << "the extraction never began";
  ASSERT_LT(at_swap, static_cast<size_t>(kFiles)) << "the extraction ended before the swap";
  EXPECT_TRUE(fs::is_empty(outside));
  // Wine removes a file by its path, which the swap took away: under Wine the temporary file of
  // the entry whose rename failed stays in the folder that was moved.
  size_t moved = 0, temporary = 0;
  for (const auto& e : fs::directory_iterator(folder + "/moved"))
    ++(e.path().extension() == ".tmp" ? temporary : moved);
  EXPECT_EQ(0u, OnWine() ? 0 : temporary);
  EXPECT_LE(temporary, 1u);
  if (r.status == 0) {
    // The rest went on into the folder that was entered, wherever it is now.
    EXPECT_EQ(static_cast<size_t>(kFiles), moved);
  } else {
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
  }
}

// An interrupted extraction leaves the files it had finished and no temporary file: SIGINT on
// Linux, the same signal as a Ctrl-C console event under Wine.
TEST_P(Entries, AnInterruptedExtractionLeavesNoTemporaryFile) {
  const std::string setup = BuiltBig(48u << 20, 5);
  ASSERT_FALSE(HasFailure());
  const std::string folder = dir_.File("out");
  std::vector<std::string> args = qmbtest::QmbpackCommand();
  args.insert(args.end(), {"extract", setup, "--all", "-d", folder});
  const pid_t child = qmbtest::StartChild(args, qmbtest::QmbpackEnvironment());
  ASSERT_GT(child, 0);
  bool writing = false;
  for (int i = 0; i < 1200 && !writing; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writing = !TemporaryFiles(folder).empty();
  }
  EXPECT_TRUE(writing);
  kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Under Wine the file goes when the ended process's handle is closed.
  for (int i = 0; i < 40 && !TemporaryFiles(folder).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(TemporaryFiles(folder).empty());
}

// Windows takes A.txt and a.txt, x. and x, "y " and y for one file: extracted there, the second
// of each pair is refused, not written over the first. Elsewhere they are two files.
TEST_P(Entries, NamesThatWindowsTakesForOneFile) {
  const std::string out = BuiltWithoutManifest();
  const std::string first = IdOf("a.txt"), second = IdOf("empty.dat");
  struct Pair {
    const char* one;
    const char* other;
    const char* written;  // the first as Windows writes it
  };
  const Pair pairs[] = {{"A.txt", "a.txt", "A.txt"}, {"x.", "x", "x"}, {"y ", "y", "y"}};
  int n = 0;
  for (const auto& [one, other, written] : pairs) {
    SCOPED_TRACE(one);
    const std::string map = dir_.File("pair.txt"), folder = dir_.File("pair" + std::to_string(n++));
    ASSERT_TRUE(WriteBytes(map, Bytes(first + "\t" + one + "\n" + second + "\t" + other + "\n")));
    const RunResult r = Qmbpack({"extract", out, "--all", "--id-map", map, "-d", folder});
    if (OnWine()) {
      EXPECT_EQ(1, r.status);
      EXPECT_EQ(1u, Lines(r.err)) << r.err;
      EXPECT_TRUE(Contains(r.err, "two entries would be written to this file (entry " + second))
          << r.err;
      EXPECT_EQ("hello\n", Text(ReadBytes(folder + "/" + written)));
      // The first kept its bytes; the second left no file of its own.
      if (std::string(other) != written) {
        EXPECT_FALSE(fs::exists(folder + "/" + other));
      }
    } else {
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ("hello\n", Text(ReadBytes(folder + "/" + one)));
      EXPECT_TRUE(fs::exists(folder + "/" + other));
      EXPECT_TRUE(ReadBytes(folder + "/" + other).empty());
    }
  }
}

// A name of 250 characters and folders deeper than a Windows path's 260 characters, given as an
// absolute and as a relative path.
TEST_P(Entries, LongNamesAndFoldersDeeperThanAWindowsPath) {
  const std::string out = BuiltWithoutManifest();
  const std::string name = std::string(246, 'n') + ".txt";
  ASSERT_TRUE(WriteBytes(dir_.File("long.txt"),
                         Bytes(IdOf("a.txt") + "\t" + name + "\n" + IdOf("data/mixed.bin") +
                               "\tsub folder/" + name + "\n")));
  std::string deep = dir_.File("deep");
  for (int i = 0; i < 5; ++i) deep += "/" + std::string(60, 'a' + i);
  const std::string relative = fs::relative(deep, fs::current_path()).string();
  for (const std::string& folder : {deep, relative}) {
    SCOPED_TRACE(folder);
    fs::remove_all(dir_.File("deep"));
    const RunResult r =
        Qmbpack({"extract", out, "--all", "--id-map", dir_.File("long.txt"), "-d", folder});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(6u, Lines(r.out)) << r.out;
    EXPECT_EQ("hello\n", Text(ReadBytes(deep + "/" + name)));
    EXPECT_EQ(ReadBytes(payload_ + "/data/mixed.bin"), ReadBytes(deep + "/sub folder/" + name));
    EXPECT_TRUE(TemporaryFiles(deep).empty());
    EXPECT_TRUE(TemporaryFiles(deep + "/sub folder").empty());
  }
  // The setup executable and the id map read from that deep a folder.
  fs::copy_file(out, deep + "/setup.exe");
  fs::copy_file(dir_.File("ids.txt"), deep + "/ids.txt");
  RunResult r = Qmbpack({"verify", deep + "/setup.exe"});
  EXPECT_EQ(0, r.status) << r.err;
  r = Qmbpack({"list", deep + "/setup.exe", "--id-map", deep + "/ids.txt"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, " data/noise.bin\n")) << r.out;
}

// Names with control characters: written as given where the system allows them, and every path
// printed shows them escaped, one line each.
TEST_P(Entries, WrittenPathsCannotSteerATerminal) {
  const std::string out = BuiltWithoutManifest();
  ASSERT_TRUE(
      WriteBytes(dir_.File("steer.txt"), Bytes(IdOf("a.txt") + "\tesc\x1B]0;title\x07.txt\n" +
                                               IdOf("empty.dat") + "\tnew\\nline.txt\n")));
  const RunResult r =
      Qmbpack({"extract", out, "--all", "--id-map", dir_.File("steer.txt"), "-d", dir_.File("s")});
  EXPECT_EQ(std::string::npos, qmbtest::FirstControl(r.out)) << r.out;
  EXPECT_EQ(std::string::npos, qmbtest::FirstControl(r.err)) << r.err;
  if (OnWine()) {
    // Windows names hold no control characters.
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, "a character that Windows does not allow in names")) << r.err;
    return;
  }
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(6u, Lines(r.out)) << r.out;
  EXPECT_TRUE(Contains(r.out, "/esc\\x1B]0;title\\x07.txt\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "/new\\x0Aline.txt\n")) << r.out;
  EXPECT_EQ("hello\n", Text(ReadBytes(dir_.File("s/esc\x1B]0;title\x07.txt"))));
  EXPECT_TRUE(fs::exists(dir_.File("s/new\nline.txt")));
}

// list takes several files: a table under each name; as JSON an array, a file that cannot be read
// included with its problem.
TEST_P(Entries, ListTakesSeveralFiles) {
  const std::string out = BuiltWithoutManifest(), copy = dir_.File("copy.exe"),
                    none = dir_.File("none.exe");
  fs::copy_file(out, copy);
  RunResult r = Qmbpack({"list", out, copy});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find(out + ":\nid ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\n\n" + copy + ":\nid ")) << r.out;
  EXPECT_EQ(2u + 2 * 7 + 1, Lines(r.out)) << r.out;
  r = Qmbpack({"list", "--json", out, none, copy});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_TRUE(Contains(r.err, "none.exe\": no such file")) << r.err;
  EXPECT_EQ('[', r.out[0]);
  EXPECT_TRUE(ValidJson(r.out, dir_.File("l.json"))) << r.out;
  EXPECT_TRUE(Contains(r.out, "no such file")) << r.out;
}

// verify, list and extract show their progress through the containers on a terminal, and nothing
// without one.
TEST_P(Entries, ProgressOnATerminalOnly) {
  const std::string setup = BuiltBig(16u << 20, 11);
  ASSERT_FALSE(HasFailure());
  const std::vector<std::vector<std::string>> commands = {
      {"verify", setup}, {"list", setup}, {"extract", setup, "--all", "-d", dir_.File("out")}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    fs::remove_all(dir_.File("out"));
    const RunResult r = Qmbpack(command);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
  }
  // A terminal is a Linux matter: Wine's console on a terminal is not what a Windows user has.
  if (OnWine()) return;
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    fs::remove_all(dir_.File("out"));
    std::string line = QMBPACK_BIN;
    for (const std::string& a : command) line += " '" + a + "'";
    // script(1) gives the command a terminal; what the terminal showed comes out on its output.
    const RunResult r = qmbtest::Run({"script", "-qec", line, "/dev/null"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::string label = command[0] == "verify" ? "verifying " : command[0] + "ing ";
    EXPECT_TRUE(Contains(r.out, label + setup + ": ")) << r.out;
    EXPECT_TRUE(Contains(r.out, " MiB (")) << r.out;
    EXPECT_TRUE(Contains(r.out, " left")) << r.out;
  }
}

// The first failure ends the extraction: the container is read no further than the entry that
// failed. Counted in this process, where the reader's ReadFile calls go through the host layer.
TEST(ExtractStops, AtTheFirstFailure) {
  qmbtest::TempDir dir;
  const std::string launcher = dir.File("loader.exe"), engine = dir.File("QMB.DLL");
  ASSERT_TRUE(WriteBytes(launcher, qmbtest::MakeLauncher()));
  ASSERT_TRUE(WriteBytes(engine, qmbtest::MakeEngine()));
  pack::SetupRequest request;
  ASSERT_EQ("", qmbtest::StartSetupRequest(launcher, engine, 1u << 20, &request));
  // Two small entries, then 4 MiB that do not compress: some 64 reads of the reader's block.
  for (uint64_t id : {1, 2, 3}) {
    pack::ContainerEntry e;
    e.id = id;
    e.data = pack::EntryData::Bytes(id == 3 ? qmbtest::NoiseBytes(4 << 20, 3) : Bytes("small"));
    request.payload.push_back(std::move(e));
  }
  pack::SetupResult result;
  const std::string setup = dir.File("setup.exe");
  ASSERT_EQ("", pack::BuildSetupFile(request, setup, &result));
  // The second entry would overwrite the first.
  ASSERT_TRUE(WriteBytes(dir.File("ids.txt"),
                         Bytes("0000000000000001\tsame.txt\n0000000000000002\tsame.txt\n")));

  qmbpack::ListOptions list;
  list.files = {setup};
  unsigned before = qmbtest::CallCount("ReadFile");
  ASSERT_EQ(0, qmbpack::RunGuarded([&] { return qmbpack::RunList(list); }));
  const unsigned whole = qmbtest::CallCount("ReadFile") - before;
  qmbpack::ExtractOptions extract;
  extract.file = setup;
  extract.all = true;
  extract.id_map = dir.File("ids.txt");
  extract.output_dir = dir.File("out");
  before = qmbtest::CallCount("ReadFile");
  EXPECT_EQ(1, qmbpack::RunGuarded([&] { return qmbpack::RunExtract(extract); }));
  const unsigned stopped = qmbtest::CallCount("ReadFile") - before;
  EXPECT_GT(whole, 50u);
  EXPECT_LT(stopped, 4u) << "of " << whole;
  EXPECT_EQ("small", Text(ReadBytes(dir.File("out/same.txt"))));
}

// ---- command lines that are wrong in themselves
// ---------------------------------------------------

TEST_P(Entries, UsageErrorsExitWithTwo) {
  const std::string out = BuiltWithoutManifest();
  ExpectUsageErrors(
      {
          {{"list", out, "--container", "both"}, "--container \"both\": give payload or engine"},
          {{"extract", out}, "extract: give --id ID or --all"},
          {{"extract", out, "--all", "--id", "1"}, "--id and --all exclude each other"},
          {{"extract", out, "--all", "-o", dir_.File("one.bin")},
           "--output names the file of one entry"},
          {{"extract", out, "--id", "zz"}, "--id: bad entry id \"zz\""},
          {{"extract", out, "--id", "1", "-o", "-"},
           "\"-\" (standard input or output) is not supported"},
      },
      out);
}

// ---- names and blanks ---------------------------------------------------------------------------
TEST_P(Entries, NonAsciiNamesAndBlanksPassThroughEveryCommand) {
  const std::string folder = dir_.File("Pay load \xC3\xA9t\xC3\xA9");  // "Pay load été"
  fs::create_directories(fs::u8path(folder + "/sous dossier"));
  const std::string greek = folder + "/\xCE\xB1\xCE\xB2\xCE\xB3 \xE2\x82\xAC.txt";  // "αβγ €.txt"
  const std::string cjk = folder + "/sous dossier/\xE6\x96\x87\xE4\xBB\xB6.bin";  // "文件.bin"
  ASSERT_TRUE(WriteBytes(greek, Bytes("alpha beta gamma\n")));
  ASSERT_TRUE(WriteBytes(cjk, qmbtest::MixedBytes(5000, 2)));
  const std::string out = dir_.File("s\xC3\xA9tup with blanks.exe");
  const std::string launcher = dir_.File("lanceur \xC3\xA9.exe"),
                    map_file = dir_.File("ids map \xC3\xA9.txt");
  fs::copy_file(launcher_, fs::u8path(launcher));
  RunResult r =
      Qmbpack({"build", "--launcher", launcher, "--engine", engine_, "-o", out, "--folder", folder,
               "--entry", "fixed:1=" + license_, "--product-name", "Produit \xC3\xA9t\xC3\xA9",
               "--id-map", map_file, "--payload-dictionary", "1MiB"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find(out + ": ")) << r.out;  // the name comes back as it was given
  EXPECT_TRUE(Contains(r.out, "  launcher " + launcher + " (given)")) << r.out;
  const std::vector<uint8_t> map = ReadBytes(map_file);
  const std::string ids(map.begin(), map.end());
  EXPECT_TRUE(Contains(ids, "\t\xCE\xB1\xCE\xB2\xCE\xB3 \xE2\x82\xAC.txt\n")) << ids;
  EXPECT_TRUE(Contains(ids, "\tsous dossier/\xE6\x96\x87\xE4\xBB\xB6.bin\n")) << ids;

  r = Qmbpack({"verify", out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "payload container 4 entries (3 files")) << r.out;
  r = Qmbpack({"info", out});
  EXPECT_TRUE(Contains(r.out, "Produit \xC3\xA9t\xC3\xA9")) << r.out;
  r = Qmbpack({"list", out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "sous dossier/\xE6\x96\x87\xE4\xBB\xB6.bin")) << r.out;
  // The manifest's names, non-ASCII and blanks, become the tree.
  const std::string unpacked = dir_.File("d\xC3\xA9j\xC3\xA0 vu");
  fs::create_directories(fs::u8path(unpacked));
  r = Qmbpack({"extract", out, "--all", "-d", unpacked});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(ReadBytes(greek), ReadBytes(unpacked + "/\xCE\xB1\xCE\xB2\xCE\xB3 \xE2\x82\xAC.txt"));
  EXPECT_EQ(ReadBytes(cjk), ReadBytes(unpacked + "/sous dossier/\xE6\x96\x87\xE4\xBB\xB6.bin"));
  EXPECT_EQ(ReadBytes(license_), ReadBytes(unpacked + "/license.txt"));
  r = Qmbpack({"version-args", out, "--set", "/dir=\"C:\\Program Files\\\xC3\x89t\xC3\xA9\""});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("/dir=\"C:\\Program Files\\\xC3\x89t\xC3\xA9\"\n", Qmbpack({"version-args", out}).out);
  // A missing file with a non-ASCII name is named as given.
  r = Qmbpack({"verify", dir_.File("\xC3\xB1o.exe")});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "\xC3\xB1o.exe\": no such file")) << r.err;
}

}  // namespace
