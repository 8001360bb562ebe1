// qmbpack list and extract as a user runs them: a built payload listed (as text and JSON, with
// and without an id map) and extracted back byte for byte (as <id>.bin, under the id map's names,
// one entry to a file), the refusals as one line, the usage errors, and non-ASCII names and blanks
// through every command. Every case runs against the host qmbpack (suffix /host) and the Windows
// build's qmbpack.exe under Wine (/wine, skipped without a Windows build).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "pack/container_writer.h"
#include "support/tool_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace pack = qmb::pack;
using qmbtest::Bytes;
using qmbtest::Contains;
using qmbtest::kPackageId;
using qmbtest::Lines;
using qmbtest::Qmbpack;
using qmbtest::ReadFile;
using qmbtest::RunResult;
using qmbtest::Section;
using qmbtest::TemporaryFiles;
using qmbtest::Text;
using qmbtest::ValidJson;
using qmbtest::WriteFile;

class Entries : public qmbtest::Tool {};
QMB_TOOL_BINARIES(Entries);

// ---- the round trip -----------------------------------------------------------------------------

TEST_P(Entries, RoundTripGivesBackEveryFileByteForByte) {
  const std::string out = Built();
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
    EXPECT_EQ(ReadFile(original), ReadFile(folder + "/" + id + ".bin")) << original;
  }
  r = Qmbpack({"extract", out, "--all", "--id-map", dir_.File("ids.txt"), "-d", dir_.File("tree")});
  ASSERT_EQ(0, r.status) << r.err;
  for (const char* name :
       {"a.txt", "empty.dat", "bin/tool.dll", "data/mixed.bin", "data/noise.bin"}) {
    EXPECT_EQ(ReadFile(payload_ + "/" + name), ReadFile(dir_.File("tree/") + name)) << name;
  }
  EXPECT_EQ(ReadFile(license_),
            ReadFile(dir_.File("tree/license.txt")));  // an absolute name: its last part
  r = Qmbpack({"extract", out, "--container", "engine", "--id", "FFFFFFFFFFFF000F", "-o",
               dir_.File("engine.dll")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(ReadFile(engine_), ReadFile(dir_.File("engine.dll")));
  struct stat st;
  ASSERT_EQ(0, stat(dir_.File("engine.dll").c_str(), &st));
  EXPECT_EQ(1650000000, st.st_mtime);  // the entry's last-write time
  EXPECT_TRUE(qmbtest::TemporaryFiles(folder).empty());
  EXPECT_TRUE(qmbtest::TemporaryFiles(dir_.path()).empty());
}

// ---- list and extract ---------------------------------------------------------------------------

TEST_P(Entries, ListAndExtractOneContainer) {
  const std::string out = Built();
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
  EXPECT_EQ(ReadFile(license_), ReadFile(dir_.File("FFFFFFFFFFFF0001.bin")));

  ASSERT_TRUE(WriteFile(dir_.File("bad-ids.txt"), Bytes("FFFFFFFFFFFF0001\tlicense.txt\n12\tx\n")));
  ASSERT_TRUE(WriteFile(dir_.File("notab.txt"), Bytes("FFFFFFFFFFFF0001 license.txt\n")));
  ASSERT_TRUE(WriteFile(dir_.File("escape.txt"), Bytes("FFFFFFFFFFFF0001\tC:\\x\n")));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"list", launcher_}, "loader.exe\": has no .qmbarch section"},
      {{"list", dir_.File("none.exe")}, "none.exe\": no such file"},
      {{"list", license_}, "license.txt\": not a PE file"},
      {{"list", out, "--id-map", dir_.File("none.txt")},
       "none.txt\": cannot read: No such file or directory"},
      {{"list", out, "--id-map", dir_.File("bad-ids.txt")},
       "bad-ids.txt\": line 2: \"12\" is not an entry id of 16"},
      {{"extract", out, "--all", "--id-map", dir_.File("notab.txt")},
       "notab.txt\": line 1: no tab between"},
      {{"extract", out, "--all", "--id-map", dir_.File("escape.txt")},
       "escape.txt\": line 1: a backslash that is not one of"},
      {{"extract", out, "--all", "-d", license_}, "license.txt\": not a folder"},
      {{"extract", out, "--id", "1234", "-d", dir_.path()},
       "the payload container has no entry 0000000000001234"},
  };
  for (const Case& c : cases) {
    r = Qmbpack(c.args);
    EXPECT_EQ(1, r.status) << c.message;
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_.File("0000000000001234.bin")));
  EXPECT_TRUE(qmbtest::TemporaryFiles(dir_.path()).empty());
}

// ---- command lines that are wrong in themselves
// ---------------------------------------------------

TEST_P(Entries, UsageErrorsExitWithTwo) {
  const std::string out = Built();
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
  ASSERT_TRUE(WriteFile(greek, Bytes("alpha beta gamma\n")));
  ASSERT_TRUE(WriteFile(cjk, qmbtest::MixedBytes(5000, 2)));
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
  const std::vector<uint8_t> map = ReadFile(map_file);
  const std::string ids(map.begin(), map.end());
  EXPECT_TRUE(Contains(ids, "\t\xCE\xB1\xCE\xB2\xCE\xB3 \xE2\x82\xAC.txt\n")) << ids;
  EXPECT_TRUE(Contains(ids, "\tsous dossier/\xE6\x96\x87\xE4\xBB\xB6.bin\n")) << ids;

  r = Qmbpack({"verify", out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "payload container 3 entries")) << r.out;
  r = Qmbpack({"info", out});
  EXPECT_TRUE(Contains(r.out, "Produit \xC3\xA9t\xC3\xA9")) << r.out;
  r = Qmbpack({"list", out, "--id-map", map_file});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "sous dossier/\xE6\x96\x87\xE4\xBB\xB6.bin")) << r.out;
  const std::string unpacked = dir_.File("d\xC3\xA9j\xC3\xA0 vu");
  fs::create_directories(fs::u8path(unpacked));
  r = Qmbpack({"extract", out, "--all", "-d", unpacked});
  ASSERT_EQ(0, r.status) << r.err;
  size_t matched = 0;
  for (const auto& e : fs::directory_iterator(fs::u8path(unpacked))) {
    const std::vector<uint8_t> bytes = ReadFile(e.path().u8string());
    matched += bytes == ReadFile(greek) || bytes == ReadFile(cjk) ? 1 : 0;
  }
  EXPECT_EQ(2u, matched);
  r = Qmbpack({"version-args", out, "--set", "/dir=\"C:\\Program Files\\\xC3\x89t\xC3\xA9\""});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("/dir=\"C:\\Program Files\\\xC3\x89t\xC3\xA9\"\n", Qmbpack({"version-args", out}).out);
  // A missing file with a non-ASCII name is named as given.
  r = Qmbpack({"verify", dir_.File("\xC3\xB1o.exe")});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "\xC3\xB1o.exe\": no such file")) << r.err;
}

}  // namespace
