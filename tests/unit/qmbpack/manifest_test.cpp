// The payload's manifest through qmbpack as a user meets it: build refuses every name that
// Windows could not hold or that would leave the install folder (one line naming the file, no
// output), extract recreates a real tree from the manifest alone (nested and empty folders,
// times, attributes, non-ASCII names and blanks, an empty file), and verify and extract name the
// file whose data differ from its digest, with nothing of it left behind, also for manifests
// crafted to break the rules. Every case runs against the host qmbpack and qmbpack.exe under
// Wine (suffix /wine).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "container/format.h"
#include "pack/entry_ids.h"
#include "pack/file_facts.h"
#include "pack/guid.h"
#include "pack/manifest_writer.h"
#include "pack/pe_image.h"
#include "pack/setup_build.h"
#include "support/manifest_bytes.h"
#include "support/tool_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace pack = qmb::pack;
using qmbtest::Bytes;
using qmbtest::Contains;
using qmbtest::Lines;
using qmbtest::Qmbpack;
using qmbtest::ReadBytes;
using qmbtest::RunResult;
using qmbtest::TemporaryFiles;
using qmbtest::Text;
using qmbtest::ValidJson;
using qmbtest::WriteBytes;

class Manifest : public qmbtest::Tool {
 protected:
  void Put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::u8path(path).parent_path());
    ASSERT_TRUE(WriteBytes(fs::u8path(path), Bytes(text)));
  }

  // A setup made by the packaging library: `manifest` (when not empty) as the first payload
  // entry, then the entries of `files` with the data given, whatever the manifest says of them.
  std::string Crafted(const std::string& name, const std::vector<uint8_t>& manifest,
                      const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& files) {
    pack::SetupRequest request;
    EXPECT_EQ("", qmbtest::StartSetupRequest(launcher_, engine_, 1u << 20, &request));
    const auto add = [&](uint64_t id, const std::vector<uint8_t>& data) {
      pack::ContainerEntry e;
      e.id = id;
      e.data = pack::EntryData::Bytes(data);
      e.creation_time = e.last_write_time = pack::FileTimeFromUnix(1600000000, 0);
      request.payload.push_back(e);
    };
    if (!manifest.empty()) add(MANIFEST_ENTRY_ID, manifest);
    for (const auto& [id, data] : files) add(id, data);
    const std::string out = dir_.File(name);
    pack::SetupResult result;
    EXPECT_EQ("", pack::BuildSetupFile(request, out, &result));
    return out;
  }

  // The package id of the fixture as the container holds it.
  std::array<uint8_t, 16> PackageId() const {
    pack::Guid guid{};
    EXPECT_EQ("", pack::ParseGuid(qmbtest::kPackageId, &guid));
    std::array<uint8_t, 16> id{};
    std::copy(guid.begin(), guid.end(), id.begin());
    return id;
  }
};
QMB_TOOL_BINARIES(Manifest);

// Every regular file and folder below `root`, by path below it.
std::map<std::string, fs::file_status> Tree(const std::string& root) {
  std::map<std::string, fs::file_status> tree;
  for (const auto& e : fs::recursive_directory_iterator(fs::u8path(root)))
    tree[fs::relative(e.path(), fs::u8path(root)).u8string()] = e.symlink_status();
  return tree;
}

int64_t ModifiedSeconds(const std::string& path) {
  struct stat st;
  if (stat(fs::u8path(path).c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

void SetModified(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, fs::u8path(path).c_str(), times, 0)) << path;
}

// ---- names refused at build time ----------------------------------------------------------------

TEST_P(Manifest, BuildRefusesNamesThatWindowsCannotHoldOrThatLeaveTheFolder) {
  struct Row {
    const char* what;
    std::vector<std::string> folder_files;  // made below a folder given with --folder
    std::vector<std::string> entries;       // --entry values; FILE is the licence
    std::string message;                    // part of the one line
    bool host_only = false;  // a name a Windows folder cannot show, or a Wine file name mangles
  };
  const Row rows[] = {
      {"a .. component", {}, {"1:../up.txt"}, "\"../up.txt\": a '.' or '..' component"},
      {"a .. deeper down", {}, {"1:a/../../b"}, "a '.' or '..' component"},
      {"an absolute path", {}, {"1:/abs.txt"}, "\"/abs.txt\": an absolute path"},
      {"a device name", {}, {"1:CON"}, "\"CON\": a reserved device name"},
      {"a device name with an extension", {}, {"1:docs/con.txt"}, "a reserved device name"},
      {"a device name in another case", {}, {"1:Com1.log"}, "a reserved device name"},
      {"a trailing dot", {}, {"1:trail."}, "a component that ends with a dot or a blank"},
      {"a trailing blank", {}, {"1:trail "}, "a component that ends with a dot or a blank"},
      {"a reserved character", {}, {"1:x*y.txt"}, "one of < > \" | ? *"},
      {"two --entry names that differ by case",
       {},
       {"1:Read.me", "2:READ.ME"},
       "\"READ.ME\" and \"Read.me\" of"},
      {"an --entry name and a folder that differ by case",
       {"docs/x.txt"},
       {"1:DOCS"},
       "name the same file on Windows"},
      {"a drive letter", {"C:x"}, {}, "\"C:x\": a ':' in the name", true},
      {"a colon", {"a:b.txt"}, {}, "a ':' in the name", true},
      {"a control character", {"new\nline.txt"}, {}, "a control character", true},
      {"a tab", {"tab\there.txt"}, {}, "a control character", true},
      {"a backslash", {"back\\slash.txt"}, {}, "a backslash in the name", true},
      {"a name that is not UTF-8", {"latin1-\xE9t\xE9.txt"}, {}, "not valid UTF-8", true},
      {"a device name as a folder",
       {"aux/f.txt"},
       {},
       "\"aux/f.txt\": a reserved device name",
       true},
      {"a trailing dot in a folder file", {"dot./f.txt"}, {}, "ends with a dot", true},
      {"two files that differ by case", {"A.txt", "a.txt"}, {}, "name the same file", true},
  };
  const std::string out = dir_.File("refused.exe");
  for (const Row& row : rows) {
    if (row.host_only && OnWine()) continue;
    SCOPED_TRACE(row.what);
    const std::string folder = dir_.File("names");
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::string> args = {"build", "--launcher", launcher_, "--engine",
                                     engine_, "-o",         out,       "--payload-dictionary",
                                     "1MiB"};
    for (const std::string& f : row.folder_files) Put(folder + "/" + f, f);
    if (!row.folder_files.empty()) args.insert(args.end(), {"--folder", folder});
    for (const std::string& e : row.entries)
      args.insert(args.end(), {"--entry", e + "=" + license_});
    const RunResult r = Qmbpack(args);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_EQ(0u, r.err.find("qmbpack: \"")) << r.err;  // it names the file
    EXPECT_TRUE(Contains(r.err, row.message)) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(TemporaryFiles(dir_.path()).empty());
  }
  // The manifest's own id is not the author's to give, and the program to run must be packed.
  RunResult r = Qmbpack({"build", "--launcher", launcher_, "--engine", engine_, "-o", out,
                         "--entry", "fixed:0x4D=" + license_});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "is the manifest's")) << r.err;
  r = Qmbpack({"build", "--launcher", launcher_, "--engine", engine_, "-o", out, "--entry",
               "1=" + license_, "--run", "setup.exe /s"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "--run: the program \"setup.exe\" is not one of the payload's files"))
      << r.err;
  ExpectUsageErrors({{{"build", "--launcher", launcher_, "--engine", engine_, "-o",
                       dir_.File("x.exe"), "--run-no-wait"},
                      "--run-no-wait needs --run"},
                     {{"build", "--launcher", launcher_, "--engine", engine_, "-o",
                       dir_.File("x.exe"), "--run", "\"bin/a b.exe"},
                      "the quote is not closed"},
                     {{"build", "--launcher", launcher_, "--engine", engine_, "-o",
                       dir_.File("x.exe"), "--run", "../up.exe"},
                      "cannot be installed: a '.' or '..' component"},
                     {{"build", "--launcher", launcher_, "--engine", engine_, "-o",
                       dir_.File("x.exe"), "--install-dir", std::string(4097, 'd')},
                      "--install-dir: 4097 bytes, more than the manifest's 4096"},
                     {{"build", "--launcher", launcher_, "--engine", engine_, "-o",
                       dir_.File("x.exe"), "--entry", "1:=" + license_},
                      "the name is empty"}},
                    license_);
  EXPECT_FALSE(fs::exists(out));
}

// ---- the tree comes back ------------------------------------------------------------------------

TEST_P(Manifest, ExtractRecreatesTheTreeFromTheManifestAlone) {
  const std::string root = dir_.File("tree");
  Put(root + "/top.txt", "top\n");
  Put(root + "/nested/zero.dat", "");
  fs::create_directories(root + "/nested/deeper");
  ASSERT_TRUE(
      WriteBytes(fs::u8path(root + "/nested/deeper/file 1.bin"), qmbtest::MixedBytes(70000, 8)));
  Put(root +
          "/\xC3\x9Cn\xC3\xAF c\xC3\xB8"
          "d\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt",
      "nihon\n");
  fs::create_directories(root + "/empty dir");
  fs::create_directories(root + "/nested/deeper/emptier");
  // Times of their own, folders last (what is made in a folder changes its time).
  const std::map<std::string, int64_t> times = {{"top.txt", 1500000000},
                                                {"nested/zero.dat", 1500000100},
                                                {"nested/deeper/file 1.bin", 1500000200},
                                                {"\xC3\x9Cn\xC3\xAF c\xC3\xB8"
                                                 "d\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt",
                                                 1500000300},
                                                {"empty dir", 1400000000},
                                                {"nested/deeper/emptier", 1400000100},
                                                {"nested/deeper", 1400000200},
                                                {"nested", 1400000300},
                                                {"\xC3\x9Cn\xC3\xAF c\xC3\xB8"
                                                 "d\xC3\xA9",
                                                 1400000400}};
  for (const auto& [path, seconds] : times) SetModified(root + "/" + path, seconds);
  SetModified(license_, 1450000000);

  const std::string out = dir_.File("tree.exe");
  RunResult r = Qmbpack({"build", "--launcher", launcher_, "--engine", engine_, "-o", out,
                         "--folder", root, "--entry", "fixed:2:nested/LICENSE.txt=" + license_,
                         "--payload-dictionary", "1MiB"});
  ASSERT_EQ(0, r.status) << r.err;
  r = Qmbpack({"verify", out});
  EXPECT_EQ(0, r.status) << r.err;

  const std::string back = dir_.File("back");
  r = Qmbpack({"extract", out, "--all", "-d", back});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(5u, Lines(r.out)) << r.out;  // a line per file written
  // The same files and folders, empty ones too, and nothing else (no temporary file, no manifest).
  std::map<std::string, fs::file_status> expected = Tree(root);
  expected["nested/LICENSE.txt"] = fs::file_status(fs::file_type::regular);
  const std::map<std::string, fs::file_status> got = Tree(back);
  ASSERT_EQ(expected.size(), got.size());
  for (const auto& [path, status] : expected) {
    SCOPED_TRACE(path);
    ASSERT_EQ(1u, got.count(path));
    EXPECT_EQ(status.type(), got.at(path).type());
    if (status.type() == fs::file_type::regular && path != "nested/LICENSE.txt") {
      EXPECT_EQ(ReadBytes(fs::u8path(root + "/" + path)), ReadBytes(fs::u8path(back + "/" + path)));
    }
  }
  EXPECT_EQ(ReadBytes(license_), ReadBytes(back + "/nested/LICENSE.txt"));
  for (const auto& [path, seconds] : times)
    EXPECT_EQ(seconds, ModifiedSeconds(back + "/" + path)) << path;
  EXPECT_EQ(1450000000, ModifiedSeconds(back + "/nested/LICENSE.txt"));
  // The fixed-pattern entry is read-only (and system); Wine keeps read-only as the mode's write
  // bits. POSIX files have no such attributes.
  struct stat st;
  ASSERT_EQ(0, stat((back + "/nested/LICENSE.txt").c_str(), &st));
  if (OnWine()) {
    EXPECT_EQ(0u, st.st_mode & 0222) << std::oct << st.st_mode;
  } else {
    EXPECT_NE(0u, st.st_mode & 0200) << std::oct << st.st_mode;
  }

  // list names each file and the JSON carries the names and digests.
  r = Qmbpack({"list", out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, " (manifest)\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, " nested/deeper/file 1.bin\n")) << r.out;
  r = Qmbpack({"list", out, "--json"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(ValidJson(r.out, dir_.File("list.json"))) << r.out;
  // SHA-256 of "top\n".
  for (const char* part :
       {"\"manifest\": true", "\"name\": \"nested/LICENSE.txt\"", "\"name\": \"top.txt\"",
        "\"sha256\": \"f7de2947c64cb6435e15fb2bef359d1ed5f6356b2aebb7b20535e3772904e6db\""}) {
    EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << r.out;
  }
  // An extraction into the same folder again refuses the files that are there.
  r = Qmbpack({"extract", out, "--all", "-d", back});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_TRUE(Contains(r.err, "exists; --overwrite replaces it")) << r.err;
}

// ---- damage is named ----------------------------------------------------------------------------

TEST_P(Manifest, VerifyAndExtractNameTheFileWhoseDataDifferAndLeaveNothingOfIt) {
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"a.txt", Bytes("alpha alpha alpha\n")},
      {"b/c.txt", qmbtest::MixedBytes(40000, 4)},
      {"d.txt", Bytes("delta delta\n")}};
  const std::array<uint8_t, 16> package = PackageId();
  // The manifest of `files` as the build writes it, with `mangle` applied to its records first.
  const auto manifest_of =
      [&](const std::function<void(std::vector<qmbtest::ManifestRecord>*)>& mangle) {
        uint64_t total = 0;
        for (const auto& f : files) total += f.second.size();
        std::vector<qmbtest::ManifestRecord> records = {
            qmbtest::PackageRecord(package.data(), 3, 1, total), qmbtest::FolderRecord("b")};
        for (size_t i = 0; i < files.size(); ++i)
          records.push_back(qmbtest::FileRecord(i + 1, files[i].second, files[i].first));
        records.push_back(qmbtest::EndRecord());
        if (mangle) mangle(&records);
        return qmbtest::LayOut(records);
      };
  // The entries of `files`, the byte at `at` of file `damaged` changed (none when negative).
  const auto entries_of = [&](int damaged, size_t at) {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> entries;
    for (size_t i = 0; i < files.size(); ++i) {
      std::vector<uint8_t> data = files[i].second;
      if (static_cast<int>(i) == damaged) data[at] ^= 0x01;
      entries.push_back({i + 1, data});
    }
    return entries;
  };
  struct Row {
    const char* what;
    std::vector<uint8_t> manifest;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> entries;
    std::string message;
    // What extract --all leaves in its folder: the files it completed, no folder it made and left
    // empty.
    std::vector<std::string> written;
  };
  std::vector<uint8_t> damaged_manifest = manifest_of(nullptr);
  damaged_manifest[damaged_manifest.size() - 41] ^= 0x20;  // the last byte of the last path
  const Row rows[] = {
      {"the first file's first byte",
       manifest_of(nullptr),
       entries_of(0, 0),
       "\"a.txt\" (entry 2, id 0000000000000001): its data differ from the manifest's SHA-256",
       {}},
      {"the middle file's middle byte",
       manifest_of(nullptr),
       entries_of(1, 20000),
       "\"b/c.txt\" (entry 3, id 0000000000000002): its data differ",
       {"a.txt"}},
      {"the last file's last byte",
       manifest_of(nullptr),
       entries_of(2, 11),
       "\"d.txt\" (entry 4, id 0000000000000003): its data differ",
       {"a.txt", "b", "b/c.txt"}},
      {"a byte of the manifest",
       damaged_manifest,
       entries_of(-1, 0),
       "the manifest: it is damaged",
       {}},
      {"an entry the manifest does not list",
       manifest_of(nullptr),
       [&] {
         auto e = entries_of(-1, 0);
         e.push_back({9, Bytes("extra")});
         return e;
       }(),
       "entry 5 (id 0000000000000009) is not in the manifest, which lists 3 files",
       {"a.txt", "b", "b/c.txt", "d.txt"}},
      {"a file missing from the container",
       manifest_of(nullptr),
       [&] {
         auto e = entries_of(-1, 0);
         e.pop_back();
         return e;
       }(),
       "the container ends after 2 of the manifest's 3 files",
       {"a.txt", "b", "b/c.txt"}},
      {"an entry under another id",
       manifest_of(nullptr),
       [&] {
         auto e = entries_of(-1, 0);
         e[1].first = 7;
         return e;
       }(),
       "\"b/c.txt\" (entry 3, id 0000000000000007): the manifest gives this file the id "
       "0000000000000002",
       {"a.txt"}},
      {"a crafted name that climbs out",
       manifest_of([](std::vector<qmbtest::ManifestRecord>* r) {
         (*r)[2] = qmbtest::FileRecord(1, Bytes("alpha alpha alpha\n"), "../a.txt");
       }),
       entries_of(-1, 0),
       "would leave the install folder",
       {}},
      {"crafted names that Windows takes for one",
       manifest_of([](std::vector<qmbtest::ManifestRecord>* r) {
         (*r)[4] = qmbtest::FileRecord(3, Bytes("delta delta\n"), "A.TXT");
       }),
       entries_of(-1, 0),
       "or two that Windows takes for one",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string setup = Crafted("crafted.exe", row.manifest, row.entries);
    RunResult r = Qmbpack({"verify", setup});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, row.message)) << r.err;
    const std::string back = dir_.File("damaged");
    fs::remove_all(back);
    r = Qmbpack({"extract", setup, "--all", "-d", back});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, row.message)) << r.err;
    std::vector<std::string> left;
    if (fs::exists(back)) {
      for (const auto& [path, status] : Tree(back)) left.push_back(path);
    }
    EXPECT_EQ(row.written, left);
    EXPECT_FALSE(fs::exists(dir_.File("a.txt")));  // nothing above the folder
  }
  // A real build with one byte changed inside its one file's compressed data: whether the stream
  // stops decoding or decodes to other bytes, the file is named and not left.
  const std::string one = dir_.File("one");
  fs::create_directories(one);
  ASSERT_TRUE(WriteBytes(one + "/big.bin", qmbtest::NoiseBytes(1u << 20, 21)));
  const std::string built = dir_.File("built.exe");
  RunResult b = Qmbpack({"build", "--launcher", launcher_, "--engine", engine_, "-o", built,
                         "--folder", one, "--level", "0", "--payload-dictionary", "1MiB"});
  ASSERT_EQ(0, b.status) << b.err;
  std::vector<uint8_t> bytes = ReadBytes(built);
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(bytes, &image));
  const pack::PeSection* arch = qmbtest::Section(image, ".qmbarch");
  ASSERT_NE(nullptr, arch);
  bytes[arch->pointer_to_raw_data + arch->virtual_size * 3 / 4] ^= 0x55;
  const std::string damaged = dir_.File("damaged.exe");
  ASSERT_TRUE(WriteBytes(damaged, bytes));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify", damaged},
        std::vector<std::string>{"extract", damaged, "--all", "-d", dir_.File("big-back")}}) {
    b = Qmbpack(args);
    EXPECT_EQ(1, b.status) << args[0];
    EXPECT_EQ(1u, Lines(b.err)) << b.err;
    EXPECT_TRUE(Contains(b.err, "\"big.bin\"")) << b.err;
  }
  EXPECT_FALSE(fs::exists(dir_.File("big-back/big.bin")));
  EXPECT_TRUE(TemporaryFiles(dir_.File("big-back")).empty());

  // The same setup undamaged passes both.
  const std::string good = Crafted("good.exe", manifest_of(nullptr), entries_of(-1, 0));
  EXPECT_EQ(0, Qmbpack({"verify", good}).status);
  const RunResult r = Qmbpack({"extract", good, "--all", "-d", dir_.File("good")});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(files[1].second, ReadBytes(dir_.File("good/b/c.txt")));
}

}  // namespace
