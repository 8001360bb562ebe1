// The payload library over setup files made by the tests: open and info, the walk with each
// action, progress and cancel, verify, install and what it refuses, and setups whose manifest and
// entries disagree. Both builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/payload.h"
#include "unit/payload/payload_fixture.h"

namespace paytest {
namespace {

// Writes setup files into temporary folders and drives the payload library through opening,
// walking, verifying and installing them. A typical test takes StandardTree, lets WriteSetup turn
// it into a file, changed by SetupOptions where needed, and opens that through Opened. A payload
// that has been walked refuses another walk or verify, so tests that need several passes open the
// file anew for each. Recorder supplies the callbacks and keeps what they were handed, and Faults
// supplies the setups whose manifest and entries disagree. Expected values such as counts and
// sizes are tied to StandardTree and change with it.
TEST(PayloadOpen, InfoComesFromTheManifest) {
  TempDir dir;
  const Tree tree = StandardTree();
  Opened opened(WriteSetup(dir, tree));
  ASSERT_NE(opened.payload, nullptr);
  const PayloadInfo* info = nullptr;
  ASSERT_EQ(PayloadGetInfo(opened.payload, &info), 0u);
  EXPECT_TRUE(info->HasManifest);
  EXPECT_EQ(info->FileCount, 4u);
  EXPECT_EQ(info->FolderCount, 4u);
  // Adds up to 337115 bytes; a new file size in StandardTree needs a new sum here.
  EXPECT_EQ(info->DataBytes, 140000u + 500u + 3 * 65536u + 7u);
  EXPECT_EQ(Narrow(info->ProductName), "Product \xE2\x84\xA2");
  EXPECT_EQ(Narrow(info->ProductVersion), "2.5.1");
  EXPECT_EQ(Narrow(info->InstallDir), "%ProgramFiles%\\Product");
  EXPECT_EQ(Narrow(info->RunProgram), "bin\\tool.exe");
  EXPECT_EQ(Narrow(info->RunArguments), "--first \"a b\"");
  EXPECT_EQ(info->RunFlags, PAYLOAD_RUN_NO_WAIT);
  const Bytes file = qmbtest::ReadBytes(dir.File("setup.exe"));
  // The container takes up everything behind the fixed-size header, to the end of the file.
  EXPECT_EQ(info->ContainerLength, file.size() - qmbtest::kSetupHeaderSize);
  EXPECT_EQ(info->PackageId[0], 0x10);
}

TEST(PayloadOpen, FromTheLastDArgumentOfACommandLine) {
  TempDir dir;
  const WString setup = WriteSetup(dir, StandardTree());
  // The first argument names a file that doesn't exist, so the open can succeed only if the last
  // one wins. The two spellings `/d:` and `/D:` show that case doesn't matter.
  const WString line = QMB_W("engine.dll /S /d:\"") + dir.Wide("missing.exe") + QMB_W("\" /D:\"") +
                       setup + QMB_W("\"");
  Payload* payload = nullptr;
  ASSERT_EQ(PayloadOpenFromCommandLine(line.c_str(), &payload), 0u);
  PayloadClose(payload);
  // Not an argument of its own, no closing quote, none at all, empty.
  const WString refused[] = {QMB_W("x/d:\"") + setup + QMB_W("\""), QMB_W("/d:\"") + setup,
                             QMB_W("engine.dll /S"), QMB_W("/d:\"\"")};
  for (const WString& bad : refused) {
    // On the first round payload still holds the pointer closed above, so the null check below
    // shows that a refused command line resets it.
    EXPECT_EQ(PayloadOpenFromCommandLine(bad.c_str(), &payload),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(payload, nullptr);
  }
}

TEST(PayloadOpen, RefusesWhatIsNoSetupOrHasADamagedManifest) {
  TempDir dir;
  ASSERT_TRUE(qmbtest::WriteBytes(dir.File("plain.txt"), CodeLikeBytes(5000, 1)));
  const WString damaged_id = WriteSetup(
      dir, StandardTree(),
      [] {
        qmbtest::SetupOptions o;
        o.package_id[3] ^= 1;  // the manifest says another package than the container
        o.change_records = [](std::vector<qmbtest::ManifestRecord>* r) { (*r)[0].body[0] ^= 1; };
        return o;
      }(),
      "other-package.exe");
  // A record numbered 99 is put in as the second one. The result is ERROR_UNSUPPORTED_TYPE and not
  // ERROR_INVALID_DATA, so a caller can tell a manifest it doesn't understand from a damaged one.
  const WString newer = WriteSetup(
      dir, StandardTree(),
      [] {
        qmbtest::SetupOptions o;
        o.change_records = [](std::vector<qmbtest::ManifestRecord>* r) {
          r->insert(r->begin() + 1, qmbtest::ManifestRecord{99, 0, {1}});
        };
        return o;
      }(),
      "newer.exe");
  struct Row {
    WString path;
    DWORD expected;
  } rows[] = {
      {dir.Wide("absent.exe"), ERROR_FILE_NOT_FOUND},
      {dir.Wide("plain.txt"), ERROR_BAD_EXE_FORMAT},
      {damaged_id, ERROR_INVALID_DATA},
      {newer, ERROR_UNSUPPORTED_TYPE},
  };
  for (const Row& row : rows) {
    // A made-up non-null pointer, never to be used or closed: it proves that each failing open
    // writes null.
    Payload* payload = reinterpret_cast<Payload*>(1);
    EXPECT_EQ(PayloadOpen(row.path.c_str(), &payload), row.expected) << Narrow(row.path.c_str());
    EXPECT_EQ(payload, nullptr);
  }
}

// A walk that records what it is handed and sinks or writes as a table says.
struct Recorder {
  // In the order of the visits, including the item at which the walk was stopped.
  std::vector<std::string> paths;
  std::vector<DWORD> kinds;
  // The chunks of each file joined together, by the path the walk reported.
  std::map<std::string, Bytes> sunk;
  std::vector<DWORD> consumed;
  DWORD total = 0;
  // Applies to files only; for a folder Visit leaves the action as the library set it.
  DWORD action = PAYLOAD_SINK;
  std::string write_dir;
  // Owns the text behind the pointer that Visit hands out. A local string would be gone before the
  // library could open the file; this one lasts until the next file is visited.
  WString target;
  // When set, Progress cancels this payload on its second call.
  Payload* cancel_on_progress = nullptr;
  // Zero-based position, folders included, of the item at which Visit stops the walk; -1 means
  // never.
  int stop_at = -1;

  static DWORD Visit(void* context, const PayloadItem* item, DWORD* action, LPCWSTR* target) {
    Recorder* r = static_cast<Recorder*>(context);
    r->paths.push_back(Narrow(item->Path));
    r->kinds.push_back(item->Kind);
    // The item is already in paths here, so with stop_at 5 the sixth visit compares 6 > 5 and
    // stops.
    if (r->stop_at >= 0 && static_cast<int>(r->paths.size()) > r->stop_at) {
      *action = PAYLOAD_STOP;
      return 0;
    }
    if (item->Kind != PAYLOAD_ITEM_FILE) return 0;
    *action = r->action;
    if (r->action == PAYLOAD_WRITE_FILE) {
      // Named by index and not by path, so all files land flat in one folder and no subfolders
      // have to be made. The tests use the number to find the matching entry of tree.files.
      r->target = qmbtest::WidePath(std::filesystem::u8path(r->write_dir) /
                                    ("file" + std::to_string(item->Index)));
      *target = r->target.c_str();
    }
    return 0;
  }
  static DWORD Sink(void* context, const PayloadItem* item, const BYTE* bytes, DWORD size) {
    Recorder* r = static_cast<Recorder*>(context);
    // No chunk is larger than 64 KiB, so a file of 140000 bytes needs at least three calls.
    EXPECT_LE(size, 65536u);
    Bytes& got = r->sunk[Narrow(item->Path)];
    got.insert(got.end(), bytes, bytes + size);
    return 0;
  }
  static void Progress(void* context, DWORD consumed, DWORD total, const PayloadItem*) {
    Recorder* r = static_cast<Recorder*>(context);
    r->consumed.push_back(consumed);
    r->total = total;
    // The value was pushed just before, so size 2 means the second call: the cancel comes while
    // the walk is under way, not before it starts.
    if (r->cancel_on_progress != nullptr && r->consumed.size() == 2)
      PayloadCancel(r->cancel_on_progress);
  }
  // The callbacks carry the address of this Recorder as their context, so it has to stay alive and
  // in place until the walk or install returns.
  PayloadCallbacks Callbacks() { return {this, Visit, Sink, Progress}; }
};

TEST(PayloadWalk, FoldersFirstThenFilesSunkWithProgressToTheEnd) {
  TempDir dir;
  const Tree tree = StandardTree();
  Opened opened(WriteSetup(dir, tree));
  ASSERT_NE(opened.payload, nullptr);
  Recorder r;
  const PayloadCallbacks callbacks = r.Callbacks();
  ASSERT_EQ(PayloadWalk(opened.payload, &callbacks), 0u);
  // Folders and files each keep the order of the manifest, and paths come with backslashes. The
  // literals are split before `d` because a hex escape would otherwise take that letter in as a
  // further digit.
  const std::vector<std::string> expected = {"bin",
                                             "docs",
                                             "docs\\leer",
                                             "\xC3\x9Cn\xC3\xAF c\xC3\xB6"
                                             "d\xC3\xA9",
                                             "bin\\tool.exe",
                                             "docs\\empty file.dat",
                                             "\xC3\x9Cn\xC3\xAF c\xC3\xB6"
                                             "d\xC3\xA9\\blank name.txt",
                                             "top.bin"};
  EXPECT_EQ(r.paths, expected);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.kinds[i], PAYLOAD_ITEM_FOLDER);
  for (size_t i = 0; i < tree.files.size(); ++i) {
    std::string path = tree.files[i].path;
    // The tree spells its paths with `/`, the walk reports them with backslashes, and the latter
    // are the keys of sunk.
    std::replace(path.begin(), path.end(), '/', '\\');
    // A path that was never sunk yields empty data here, so a file without content passes whether
    // or not Sink was called for it.
    EXPECT_TRUE(r.sunk[path] == tree.files[i].data) << path;
  }
  ASSERT_FALSE(r.consumed.empty());
  // Equal neighbours are allowed: progress may stand still but must not go back.
  EXPECT_TRUE(std::is_sorted(r.consumed.begin(), r.consumed.end()));
  EXPECT_EQ(r.consumed.back(), r.total);
  // A second walk of the same open payload is refused.
  EXPECT_EQ(PayloadWalk(opened.payload, &callbacks), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  // Verify needs the same single pass over the data, so it's refused after a walk too.
  EXPECT_EQ(PayloadVerify(opened.payload), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST(PayloadWalk, WritesFilesWithTheirTimesAndAttributes) {
  TempDir dir;
  const Tree tree = StandardTree();
  Opened opened(WriteSetup(dir, tree));
  ASSERT_NE(opened.payload, nullptr);
  // Visit only names targets inside this folder and doesn't create it.
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("out")));
  Recorder r;
  r.action = PAYLOAD_WRITE_FILE;
  r.write_dir = dir.File("out");
  const PayloadCallbacks callbacks = r.Callbacks();
  ASSERT_EQ(PayloadWalk(opened.payload, &callbacks), 0u);
  const auto found = ReadTree(dir.File("out"));
  // An equal count also shows that the walk left no extra files beside the finished ones.
  ASSERT_EQ(found.size(), tree.files.size());
  for (size_t i = 0; i < tree.files.size(); ++i) {
    const Found& f = found.at("file" + std::to_string(i));
    EXPECT_TRUE(f.data == tree.files[i].data) << i;
    EXPECT_EQ(f.last_write, tree.files[i].last_write) << i;
    // Only the read-only bit is compared, since the file system can set others, such as archive,
    // on its own.
    EXPECT_EQ(f.attributes & FILE_ATTRIBUTE_READONLY,
              tree.files[i].attributes & FILE_ATTRIBUTE_READONLY);
  }
}

TEST(PayloadWalk, StopEndsTheWalkAtOnceWithoutAnError) {
  TempDir dir;
  Opened opened(WriteSetup(dir, StandardTree()));
  ASSERT_NE(opened.payload, nullptr);
  Recorder r;
  r.stop_at = 5;  // the second file
  const PayloadCallbacks callbacks = r.Callbacks();
  // A stop asked for by Visit counts as success, whereas PayloadCancel ends a walk with
  // ERROR_CANCELLED.
  EXPECT_EQ(PayloadWalk(opened.payload, &callbacks), 0u);
  // Four folders, the first file and the file that was stopped; only the first file reached Sink.
  EXPECT_EQ(r.paths.size(), 6u);
  EXPECT_EQ(r.sunk.size(), 1u);
}

TEST(PayloadWalk, CancelFromAnotherCallEndsAtTheNextChunk) {
  TempDir dir;
  Opened opened(WriteSetup(dir, StandardTree()));
  ASSERT_NE(opened.payload, nullptr);
  Recorder r;
  r.cancel_on_progress = opened.payload;
  const PayloadCallbacks callbacks = r.Callbacks();
  EXPECT_EQ(PayloadWalk(opened.payload, &callbacks), static_cast<DWORD>(ERROR_CANCELLED));
  EXPECT_EQ(r.consumed.size(), 2u);  // no chunk after the cancel
}

TEST(PayloadWalk, ASetupWithoutAManifestNamesFilesByTheirIds) {
  TempDir dir;
  Tree tree = StandardTree();
  // Sixteen different digits show the digit order and the upper case of the name; the other ids
  // show the padding with zeros to 16 digits.
  tree.files[0].id = 0x0123456789ABCDEFull;
  qmbtest::SetupOptions options;
  options.with_manifest = false;
  Opened opened(WriteSetup(dir, tree, options));
  ASSERT_NE(opened.payload, nullptr);
  const PayloadInfo* info = nullptr;
  ASSERT_EQ(PayloadGetInfo(opened.payload, &info), 0u);
  EXPECT_FALSE(info->HasManifest);
  EXPECT_EQ(Narrow(info->ProductName), "");
  EXPECT_EQ(Narrow(info->RunProgram), "");
  Recorder r;
  const PayloadCallbacks callbacks = r.Callbacks();
  ASSERT_EQ(PayloadWalk(opened.payload, &callbacks), 0u);
  // Just the four files: without a manifest the walk reports no folders.
  ASSERT_EQ(r.paths.size(), 4u);
  EXPECT_EQ(r.paths[0], "0123456789ABCDEF.bin");
  EXPECT_EQ(r.paths[1], "0000000000001001.bin");
  EXPECT_TRUE(r.sunk["0000000000001003.bin"] == tree.files[3].data);
}

// Setups whose payload is damaged or disagrees with the manifest: a walk, a verify and an
// install each end with 13, and nothing is left behind.
struct Fault {
  const char* what;
  qmbtest::SetupOptions options;
};

// Each fault changes either the manifest records or the container entries, never both, so that the
// two sides no longer match. The hooks run while the setup is written.
std::vector<Fault> Faults() {
  std::vector<Fault> faults;
  auto add = [&faults](const char* what, auto records, auto entries) {
    Fault f{what, {}};
    f.options.change_records = records;
    f.options.change_entries = entries;
    faults.push_back(f);
  };
  using Records = std::vector<qmbtest::ManifestRecord>*;
  using Entries = std::vector<qmb::pack::ContainerEntry>*;
  // Both hooks are set for every fault, so the side that stays as it is gets one that does
  // nothing.
  auto none_r = [](Records) {};
  auto none_e = [](Entries) {};
  add(
      "a digest that differs (last file)", [](Records r) { (*r)[r->size() - 2].body[40] ^= 1; },
      none_e);
  // The flipped bit leaves the length as it was, so comparing sizes can't find this fault; the
  // content itself has to be checked.
  add("a byte of the middle file's data changed", none_r,
      [](Entries e) { (*e)[3].data.bytes[250] ^= 0x20; });
  add("an entry of another id", none_r, [](Entries e) { (*e)[2].id ^= 0x100000; });
  add("an entry one byte shorter", none_r, [](Entries e) { (*e)[4].data.bytes.pop_back(); });
  add("an entry more than the manifest lists", none_r, [](Entries e) {
    qmb::pack::ContainerEntry extra;
    extra.id = 77;
    extra.data = qmb::pack::EntryData::Bytes({1, 2, 3});
    e->push_back(extra);
  });
  add("an entry fewer", none_r, [](Entries e) { e->pop_back(); });
  return faults;
}

TEST(PayloadDamage, WalkVerifyAndInstallEachRefuseEveryFault) {
  for (const Fault& fault : Faults()) {
    TempDir dir;
    const WString setup = WriteSetup(dir, StandardTree(), fault.options);
    {
      Opened opened(setup);
      // Opening still succeeds for every one of these faults; they show only once the entries are
      // read.
      ASSERT_NE(opened.payload, nullptr) << fault.what;
      EXPECT_EQ(PayloadVerify(opened.payload), static_cast<DWORD>(ERROR_INVALID_DATA))
          << fault.what;
    }
    {
      // Opened anew, because the verify above has used up the single pass of the first payload.
      Opened opened(setup);
      ASSERT_TRUE(std::filesystem::create_directory(dir.File("out")));
      Recorder r;
      r.action = PAYLOAD_WRITE_FILE;
      r.write_dir = dir.File("out");
      const PayloadCallbacks callbacks = r.Callbacks();
      EXPECT_EQ(PayloadWalk(opened.payload, &callbacks), static_cast<DWORD>(ERROR_INVALID_DATA))
          << fault.what;
      // The files completed before the fault are the caller's; none with wrong bytes stays.
      const Tree tree = StandardTree();
      // Compares whatever was written, however many files that is, because the point at which the
      // walk fails depends on the fault. In a name such as `file2`, substr(4) leaves `2`, the
      // index into tree.files.
      for (const auto& [name, found] : ReadTree(dir.File("out"))) {
        EXPECT_TRUE(found.data == tree.files.at(std::stoul(name.substr(4))).data)
            << fault.what << ": " << name;
      }
    }
    {
      Opened opened(setup);
      EXPECT_EQ(PayloadInstall(opened.payload, dir.Wide("target").c_str(), nullptr),
                static_cast<DWORD>(ERROR_INVALID_DATA))
          << fault.what;
      // `out` comes from the walk above. Neither the target nor a temporary folder beside it may
      // remain after the failed install.
      EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"out", "setup.exe"})) << fault.what;
    }
  }
}

TEST(PayloadInstall, ExtractsTheWholeTreeIntoANewOrEmptyFolder) {
  TempDir dir;
  const Tree tree = StandardTree();
  const WString setup = WriteSetup(dir, tree);
  {
    Opened opened(setup);
    Recorder r;
    // The install takes the same callback structure as a walk but decides the targets itself.
    const PayloadCallbacks progress = r.Callbacks();
    ASSERT_EQ(PayloadInstall(opened.payload, dir.Wide("new").c_str(), &progress), 0u);
    EXPECT_TRUE(r.paths.empty());  // only Progress is called
    ASSERT_FALSE(r.consumed.empty());
    EXPECT_EQ(r.consumed.back(), r.total);
  }
  ExpectTree(tree, dir.File("new"));
  // A folder that exists already is accepted as long as nothing is in it.
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("empty")));
  {
    Opened opened(setup);
    ASSERT_EQ(PayloadInstall(opened.payload, dir.Wide("empty").c_str(), nullptr), 0u);
  }
  ExpectTree(tree, dir.File("empty"));
  // Listing the parent shows that a successful install leaves no working folder behind either.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"empty", "new", "setup.exe"}));
}

TEST(PayloadInstall, RefusesATargetThatIsTakenAndLeavesItAsItWas) {
  TempDir dir;
  const WString setup = WriteSetup(dir, StandardTree());
  ASSERT_TRUE(qmbtest::WriteBytes(dir.File("a file"), CodeLikeBytes(10, 1)));
  ASSERT_TRUE(std::filesystem::create_directories(dir.File("full/inner")));
  // The three rows are a file in the way, a folder with content and a missing parent. The last
  // shows that install creates the target folder itself but not the folders above it.
  struct Row {
    const char* target;
    DWORD expected;
  } rows[] = {
      {"a file", ERROR_ALREADY_EXISTS},
      {"full", ERROR_DIR_NOT_EMPTY},
      {"missing/target", ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    Opened opened(setup);
    EXPECT_EQ(PayloadInstall(opened.payload, dir.Wide(row.target).c_str(), nullptr), row.expected)
        << row.target;
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a file", "full", "setup.exe"}));
    // The inner folder has to survive every row, not only the one that aims at `full`.
    EXPECT_EQ(Names(dir.File("full")), (std::vector<std::string>{"inner"}));
  }
}

TEST(PayloadInstall, ACancelLeavesNothing) {
  TempDir dir;
  Opened opened(WriteSetup(dir, StandardTree()));
  Recorder r;
  // The cancel comes at the second progress call, when the install has begun to consume data, so
  // there is something to clean up.
  r.cancel_on_progress = opened.payload;
  const PayloadCallbacks progress = r.Callbacks();
  EXPECT_EQ(PayloadInstall(opened.payload, dir.Wide("target").c_str(), &progress),
            static_cast<DWORD>(ERROR_CANCELLED));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"setup.exe"}));
}

TEST(PayloadInstall, TargetsDeeperThanMaxPath) {
  TempDir dir;
  const Tree tree = StandardTree();
  const WString setup = WriteSetup(dir, tree);
  std::string deep = dir.path();
  // Twelve levels of 31 characters each, slash included, add 372 to the path of the test folder,
  // well beyond the 260 of MAX_PATH.
  for (int i = 0; i < 12; ++i) deep += "/" + std::string(30, static_cast<char>('a' + i));
  ASSERT_GT(deep.size(), 300u);
  // The parents through the library's own long-path form, so that both builds make them alike.
  std::string made = dir.path();
  for (int i = 0; i < 12; ++i) {
    made += "/" + std::string(30, static_cast<char>('a' + i));
    std::error_code ec;
    // The error code is dropped here; if a level were missing, the install below would fail for
    // want of its parent.
    std::filesystem::create_directory(std::filesystem::u8path(made), ec);
  }
  Opened opened(setup);
  ASSERT_EQ(PayloadInstall(opened.payload, qmbtest::WidePath(deep + "/target").c_str(), nullptr),
            0u);
  ExpectTreeByWin32(tree, deep + "/target");
  // Gone again through the same calls: the test folder's own clean-up reads no path this long.
  auto wide = [](const std::string& path) {
    return qmbtest::WidePath(std::filesystem::u8path(LongForm(path)));
  };
  for (const auto& file : tree.files) {
    // DeleteFileW refuses read-only files, and the tree may contain some, so the attribute is
    // cleared first.
    SetFileAttributesW(wide(deep + "/target/" + file.path).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(wide(deep + "/target/" + file.path).c_str())) << file.path;
  }
  // Runs backwards because RemoveDirectoryW takes only empty folders and the tree lists parents
  // before their children. The test comes before the decrement, so with 4 folders i runs 3, 2, 1,
  // 0 and the unsigned value never wraps inside the loop.
  for (size_t i = tree.folders.size(); i-- > 0;)
    EXPECT_TRUE(RemoveDirectoryW(wide(deep + "/target/" + tree.folders[i].path).c_str()));
  std::string folder = deep + "/target";
  // Climbs from `target` through the twelve levels, cutting one name per round, and stops at the
  // test folder itself, which is left for TempDir to remove.
  while (folder.size() > dir.path().size()) {
    EXPECT_TRUE(RemoveDirectoryW(wide(folder).c_str())) << folder;
    folder = folder.substr(0, folder.find_last_of('/'));
  }
}

}  // namespace
}  // namespace paytest
