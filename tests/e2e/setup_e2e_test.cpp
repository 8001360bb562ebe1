// The setup engine as a deployment tool and a person meet it: a setup executable built by qmbpack
// from a small application tree (with the default engine QMBSETUP.DLL of the Windows build), run
// under Wine with /S through runexit.exe. Each install case checks the target tree against the
// source (names, bytes, times) and the exit code; each failure case checks that the target is
// byte for byte what it was and that nothing is left beside it or in the temporary folder.
// Host side; every Wine run has a time-out.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "container/format.h"
#include "pack/container_marks.h"
#include "pack/container_writer.h"
#include "pack/entry_ids.h"
#include "pack/file_facts.h"
#include "pack/guid.h"
#include "pack/pe_image.h"
#include "pack/setup_build.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/manifest_bytes.h"
#include "support/temp_dir.h"
#include "support/wine_run.h"

namespace {

namespace fs = std::filesystem;
using qmbtest::ReadBytes;
using qmbtest::WindowsBinary;
using qmbtest::WinPath;
using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t kCancelled = 1223;

// One item of a tree, as the host sees it.
struct Node {
  bool folder = false;
  std::vector<uint8_t> bytes;
  int64_t mtime_100ns = 0;  // FILETIME's resolution
  bool operator==(const Node& o) const {
    return folder == o.folder && bytes == o.bytes && (folder || mtime_100ns == o.mtime_100ns);
  }
};
using Tree = std::map<std::string, Node>;

Tree Snapshot(const fs::path& root) {
  Tree tree;
  std::error_code ec;
  if (!fs::exists(root, ec)) return tree;
  for (const auto& item : fs::recursive_directory_iterator(root, ec)) {
    Node node;
    node.folder = item.is_directory(ec);
    if (!node.folder) node.bytes = ReadBytes(item.path());
    struct stat st;
    if (lstat(item.path().c_str(), &st) == 0)
      node.mtime_100ns =
          static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
    tree[fs::relative(item.path(), root).generic_string()] = node;
  }
  return tree;
}

std::string Describe(const Tree& tree) {
  std::ostringstream out;
  for (const auto& [name, node] : tree)
    out << name << (node.folder ? "/" : " " + std::to_string(node.bytes.size())) << "\n";
  return out.str();
}

void SetTime(const fs::path& path, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

void Write(const fs::path& path, const std::vector<uint8_t>& bytes, int64_t seconds) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(qmbtest::WriteBytes(path, bytes)) << path;
  SetTime(path, seconds);
}

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The names in `folder`, one level.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec))
    names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SetupE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    temp_ = dir_ + "/temp";
    fs::create_directories(temp_);
    engine_ = WindowsBinary("QMBSETUP.DLL");
    ASSERT_TRUE(fs::exists(engine_)) << engine_;
    source_ = dir_ + "/src";
    // A small application: a program, text, incompressible data under a name with a blank and a
    // non-ASCII letter, an empty folder, a 0-byte file.
    Write(source_ + "/readme.txt", Text("the new readme\r\n"), 1600000000);
    Write(source_ + "/bin/app.exe", ReadBytes(WindowsBinary("runexit.exe")), 1600000100);
    Write(source_ + "/data/a b/\xc3\xa9t\xc3\xa9.dat", Noise(300000, 1), 1600000200);
    Write(source_ + "/data/zero.bin", {}, 1600000300);
    fs::create_directories(source_ + "/data/empty");
    Write(source_ + "/docs/\xc3\xbcn\xc3\xaf/deep.txt", Text("deep"), 1600000400);
    fs::create_directories(dir_ + "/out");
  }

  // qmbpack build over the source tree with the given extra options; the setup's path.
  std::string Build(const std::vector<std::string>& extra = {},
                    const std::string& name = "setup.exe") {
    const std::string output = dir_ + "/" + name;
    std::vector<std::string> args = {
        QMBPACK_BIN, "build", "--launcher", WindowsBinary("loader.exe"), "--folder", source_,
        "-o",        output,  "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    const qmbtest::ChildResult r = qmbtest::RunChild(args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    return output;
  }

  // Runs `setup` with `args` through runexit.exe (the test's own temporary folder; `holds` kept
  // open meanwhile); the exit code, or -1 when none was reported.
  int64_t Run(const std::string& setup, const std::vector<std::string>& args,
              const Environment& env = {}, const std::vector<std::string>& holds = {},
              const std::vector<std::string>& settings = {}) {
    std::vector<std::string> argv = {WindowsBinary("runexit.exe"), "/env", "TEMP=" + WinPath(temp_),
                                     "/env", "TMP=" + WinPath(temp_)};
    for (const std::string& s : settings) {
      argv.push_back("/env");
      argv.push_back(s);
    }
    for (const std::string& h : holds) {
      argv.push_back("/hold");
      argv.push_back(WinPath(h));
    }
    argv.push_back(WinPath(setup));
    argv.insert(argv.end(), args.begin(), args.end());
    Environment all = env;
    all.push_back({"LANG", "C.UTF-8"});
    const qmbtest::WineResult r = qmbtest::RunWine(argv, all, 120);
    last_err_ = r.err;
    if (r.status != 0 || r.out.empty() ||
        r.out.find_first_not_of("0123456789\n") != std::string::npos) {
      ADD_FAILURE() << "status " << r.status << ", out: " << r.out
                    << "\nerr: " << r.err.substr(0, 3000);
      return -1;
    }
    return std::stoll(r.out);
  }

  // Nothing of the engine is left in the temporary folder, and nothing but `expected` beside the
  // target.
  void ExpectNothingLeft(const fs::path& target, const std::vector<std::string>& expected) {
    EXPECT_EQ(std::vector<std::string>{}, Names(temp_));
    std::vector<std::string> beside = expected;
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, Names(target.parent_path())) << "beside " << target;
  }

  qmbtest::TempDir folder_;
  std::string dir_, temp_, engine_, source_, last_err_;
};

TEST_F(SetupE2e, InstallsTheTreeSilently) {
  const std::string setup = Build({"--engine", engine_});
  const std::string out = dir_ + "/out";
  const std::string out_win = WinPath(out);
  std::string deep = out;
  for (int i = 0; i < 5; ++i) deep += "/" + std::string(48, static_cast<char>('k' + i));
  ASSERT_GT(WinPath(deep + "/My \xc3\x84pp/data/a b/\xc3\xa9t\xc3\xa9.dat").size(), 260u);

  struct Case {
    const char* what;
    std::string target;  // host path
    std::vector<std::string> args;
    std::vector<std::string> settings;  // runexit /env
  };
  const std::string quoted = out + "/My \xc3\x84pp";
  const Case cases[] = {
      // Wine quotes an argument with a blank: "/D=Z:\...\My Äpp".
      {"/D= quoted", quoted, {"/S", "/D=" + WinPath(quoted)}, {}},
      // Two arguments joined by one blank: /D=Z:\...\Un quoted, up to the launcher's /d:.
      {"/D= unquoted with a blank",
       out + "/Un quoted",
       {"/S", "/D=" + out_win + "\\Un", "quoted"},
       {}},
      {"/D= with a variable",
       out + "/viaVar",
       {"/S", "/D=%QMB_TARGET_ROOT%\\viaVar"},
       {"QMB_TARGET_ROOT=" + out_win}},
      {"/D= deeper than 260 characters",
       deep + "/My \xc3\x84pp",
       {"/S", "/D=" + WinPath(deep + "/My \xc3\x84pp")},
       {}},
  };
  const Tree expected = Snapshot(source_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, Run(setup, c.args, {}, {}, c.settings)) << last_err_.substr(0, 3000);
    const Tree got = Snapshot(c.target);
    EXPECT_TRUE(got == expected) << "got:\n"
                                 << Describe(got) << "expected:\n"
                                 << Describe(expected);
    EXPECT_EQ(std::vector<std::string>{}, Names(temp_));
  }
  // Beside the targets only the targets: no staging or backup folder.
  EXPECT_EQ(
      (std::vector<std::string>{"My \xc3\x84pp", "Un quoted", std::string(48, 'k'), "viaVar"}),
      Names(out));
}

TEST_F(SetupE2e, OverAnExistingFolderReplacesThePackagesFilesAndKeepsTheOthers) {
  const std::string setup = Build({"--engine", engine_});
  const fs::path target = dir_ + "/out/App";
  Write(target / "readme.txt", Text("an old readme, longer than the new one\r\n"), 1500000000);
  Write(target / "data/a b/\xc3\xa9t\xc3\xa9.dat", Text("old"), 1500000000);
  Write(target / "extra.txt", Text("the user's own"), 1500000001);
  Write(target / "data/mine/notes.txt", Text("notes"), 1500000002);
  Tree expected = Snapshot(source_);
  for (const char* kept : {"extra.txt", "data/mine", "data/mine/notes.txt"})
    expected[kept] = Snapshot(target)[kept];

  EXPECT_EQ(0, Run(setup, {"/S", "/D=" + WinPath(target.string())}));
  const Tree got = Snapshot(target);
  EXPECT_TRUE(got == expected) << "got:\n" << Describe(got) << "expected:\n" << Describe(expected);
  ExpectNothingLeft(target, {"App"});
}

TEST_F(SetupE2e, RunsTheProgramWithThePassedArgumentsAndReturnsItsCode) {
  // runexit.exe as the program: "/exit 7" makes it end with 7; arguments the engine does not
  // know are appended behind the package's own and do not disturb it.
  const std::string setup = Build({"--engine", engine_, "--run", "bin\\app.exe /exit 7"});
  const fs::path target = dir_ + "/out/App";
  EXPECT_EQ(7, Run(setup, {"/S", "--tag=abc", "/D=" + WinPath(target.string())}));
  EXPECT_TRUE(Snapshot(target) == Snapshot(source_));
  const std::string log = dir_ + "/setup log.txt";
  EXPECT_EQ(0, Run(setup, {"/VERIFY", "/LOG=" + WinPath(log)}));
  const std::vector<uint8_t> bytes = ReadBytes(log);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(std::string::npos, text.find("switch: /VERIFY")) << text;
  EXPECT_NE(std::string::npos, text.find("result: 0")) << text;
}

// ---- failures
// -------------------------------------------------------------------------------------

class SetupFailureE2e : public SetupE2e {
 protected:
  void SetUp() override {
    SetupE2e::SetUp();
    if (HasFatalFailure()) return;
    target_ = dir_ + "/out/App";
    Write(target_ / "readme.txt", Text("an old readme\r\n"), 1500000000);
    Write(target_ / "bin/app.exe", Text("an old program"), 1500000000);
    Write(target_ / "data/a b/\xc3\xa9t\xc3\xa9.dat", Noise(1000, 2), 1500000000);
    Write(target_ / "extra.txt", Text("the user's own"), 1500000001);
    before_ = Snapshot(target_);
  }
  void TearDown() override {
    for (const std::string& m : mounts_) umount2(m.c_str(), MNT_DETACH);
  }

  // The target is as it was and nothing is left beside it or in the temporary folder.
  void ExpectUnchanged() {
    const Tree after = Snapshot(target_);
    EXPECT_TRUE(after == before_) << "after:\n"
                                  << Describe(after) << "before:\n"
                                  << Describe(before_);
    ExpectNothingLeft(target_, {"App"});
  }

  std::string TargetArg() const { return "/D=" + WinPath(target_.string()); }

  fs::path target_;
  Tree before_;
  std::vector<std::string> mounts_;
};

TEST_F(SetupFailureE2e, CancelAtAnyMomentLeavesTheTargetAsItWas) {
  const std::string setup = Build({"--engine", engine_});
  // The package holds 5 files and 6 folders; the commit has a step per item.
  for (const char* when : {"file:1", "file:3", "file:5", "commit:1", "commit:8", "commit:11"}) {
    SCOPED_TRACE(when);
    EXPECT_EQ(kCancelled, Run(setup, {"/S", TargetArg()}, {{"QMB_SETUP_TEST_CANCEL", when}}));
    ExpectUnchanged();
    // A new folder, and the folders above it, go again.
    EXPECT_EQ(kCancelled, Run(setup, {"/S", "/D=" + WinPath(dir_ + "/out/new/App")},
                              {{"QMB_SETUP_TEST_CANCEL", when}}));
    ExpectUnchanged();
  }
}

TEST_F(SetupFailureE2e, ADamagedPayloadChangesNothing) {
  const std::string setup = Build({"--engine", engine_});
  const std::vector<uint8_t> good = ReadBytes(setup);
  qmb::pack::PeImage image;
  ASSERT_EQ("", qmb::pack::ParsePe(good, &image));
  const qmb::pack::PeSection* payload = nullptr;
  for (const auto& s : image.sections)
    if (s.name == ".qmbarch") payload = &s;
  ASSERT_NE(nullptr, payload);
  // Past the container's header, spread over its stream: the decoder, a digest or the manifest
  // finds each.
  for (double at : {0.1, 0.35, 0.6, 0.85, 0.99}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> bad = good;
    const size_t offset = payload->pointer_to_raw_data + 128 +
                          static_cast<size_t>((payload->size_of_raw_data - 256) * at);
    bad[offset] ^= 0x40;
    ASSERT_TRUE(qmbtest::WriteBytes(dir_ + "/bad.exe", bad));
    const int64_t code = Run(dir_ + "/bad.exe", {"/S", TargetArg()});
    EXPECT_NE(0, code);
    EXPECT_NE(-1, code);
    ExpectUnchanged();
  }
}

TEST_F(SetupFailureE2e, AFileInUseByAnotherProcessChangesNothing) {
  const std::string setup = Build({"--engine", engine_});
  EXPECT_EQ(32, Run(setup, {"/S", TargetArg()}, {}, {(target_ / "bin/app.exe").string()}));
  ExpectUnchanged();
}

TEST_F(SetupFailureE2e, AFullDiskIsFoundBeforeAnythingIsWritten) {
  const std::string small = dir_ + "/small";
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
  mounts_.push_back(small);
  const std::string setup = Build({"--engine", engine_});
  // /LOG= before /D=: an unquoted /D= takes the rest of the line.
  const std::string log = dir_ + "/log.txt";
  EXPECT_EQ(112, Run(setup, {"/S", "/LOG=" + WinPath(log), "/D=" + WinPath(small + "/App")}));
  EXPECT_EQ(std::vector<std::string>{}, Names(small));
  const std::vector<uint8_t> bytes = ReadBytes(log);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(std::string::npos,
            text.find("not enough space on the disk for " + WinPath(small + "/App")))
      << text;
}

TEST_F(SetupFailureE2e, AnUnwritableTargetChangesNothing) {
  const std::string target = target_.string();
  if (mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount can be made here: " << strerror(errno);
  mounts_.push_back(target);
  ASSERT_EQ(0, mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr));
  const std::string setup = Build({"--engine", engine_});
  const int64_t code = Run(setup, {"/S", TargetArg()});
  EXPECT_TRUE(code == 5 || code == 19) << code;
  ExpectUnchanged();
}

// A setup put together here, past qmbpack's own checks: `files` as the manifest's FILE records
// (paths, attributes) and as the entries after it, the folder "docs" first. Returns its path.
struct CraftedFile {
  std::string path;
  std::vector<uint8_t> data;
  uint32_t attributes;
};
std::string Crafted(const std::string& dir, const std::string& engine,
                    const std::vector<CraftedFile>& files) {
  namespace pack = qmb::pack;
  pack::SetupRequest request;
  request.launcher_path = WindowsBinary("loader.exe");
  pack::FileFacts facts;
  EXPECT_EQ("", pack::ReadFileFacts(engine, &facts));
  request.engine =
      pack::EntryFromFile(ENGINE_ENTRY_ID, engine, pack::kEngineEntryAttributes, facts);
  EXPECT_EQ("", pack::ParseGuid("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", &request.package_id));
  pack::DefaultContainerOptions(request.package_id, &request.engine_options,
                                &request.payload_options);
  uint64_t total = 0;
  for (const CraftedFile& f : files) total += f.data.size();
  std::vector<qmbtest::ManifestRecord> records = {
      qmbtest::PackageRecord(request.package_id.data(), static_cast<uint32_t>(files.size()), 1,
                             total),
      qmbtest::FolderRecord("docs")};
  for (size_t i = 0; i < files.size(); ++i)
    records.push_back(qmbtest::FileRecord(i + 1, files[i].data, files[i].path, files[i].attributes,
                                          0x01D6000000000000ull + i * 10000000));
  records.push_back(qmbtest::EndRecord());
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> entries = {
      {MANIFEST_ENTRY_ID, qmbtest::LayOut(records)}};
  for (size_t i = 0; i < files.size(); ++i) entries.push_back({i + 1, files[i].data});
  for (const auto& [id, data] : entries) {
    pack::ContainerEntry e;
    e.id = id;
    e.data = pack::EntryData::Bytes(data);
    e.creation_time = e.last_write_time = pack::FileTimeFromUnix(1600000000, 0);
    request.payload.push_back(e);
  }
  const std::string setup = dir + "/crafted.exe";
  pack::SetupResult result;
  EXPECT_EQ("", pack::BuildSetupFile(request, setup, &result));
  return setup;
}

// The attributes come from the manifest (qmbpack writes none): read-only shows on the host as a
// file without write permission, which is how Wine keeps it.
TEST_F(SetupE2e, GivesTheFilesTheManifestsAttributes) {
  const std::string setup =
      Crafted(dir_, engine_,
              {{"docs/ro.txt", Text("read only"), 0x21}, {"rw.txt", Text("writable"), 0x20}});
  const std::string target = dir_ + "/out/App";
  EXPECT_EQ(0, Run(setup, {"/S", "/D=" + WinPath(target)}));
  struct stat ro, rw;
  ASSERT_EQ(0, stat((target + "/docs/ro.txt").c_str(), &ro));
  ASSERT_EQ(0, stat((target + "/rw.txt").c_str(), &rw));
  EXPECT_EQ(0u, ro.st_mode & 0222) << std::oct << ro.st_mode;
  EXPECT_NE(0u, rw.st_mode & 0200) << std::oct << rw.st_mode;
  EXPECT_EQ(qmbtest::ReadBytes(target + "/docs/ro.txt"), Text("read only"));
}

// qmbpack refuses a name that leaves the folder, so the setup is crafted.
TEST_F(SetupFailureE2e, ANameThatLeavesTheFolderChangesNothing) {
  for (const char* escaping : {"../evil.txt", "docs/../../evil.txt"}) {
    SCOPED_TRACE(escaping);
    const std::string setup =
        Crafted(dir_, engine_,
                {{"docs/a.txt", Text("inside\r\n"), 0x20}, {escaping, Text("escaped\r\n"), 0x20}});
    EXPECT_EQ(123, Run(setup, {"/S", TargetArg()}));
    ExpectUnchanged();
    EXPECT_FALSE(fs::exists(dir_ + "/evil.txt"));
  }
}

}  // namespace
