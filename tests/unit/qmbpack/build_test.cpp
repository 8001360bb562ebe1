// qmbpack build as a user runs it: the layout and defaults of a built setup executable read back
// with the launcher's own reader, folders packed as written (links, exclusions, names that need
// escapes, outputs inside the folder, response files), the exclusion matcher's rules, reproducible
// output, every refusal of a bad input or output as one line with no output left, the usage
// errors, the launcher found beside the tool (and its path shown escaped), an interrupted build,
// and progress only on a terminal. Every case runs against the host qmbpack
// (suffix /host) and the Windows build's qmbpack.exe under Wine (/wine, skipped without a Windows
// build); where the two differ by nature, the case says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "pack/container_marks.h"
#include "pack/container_writer.h"
#include "pack/entry_ids.h"
#include "pack/file_facts.h"
#include "pack/guid.h"
#include "pack/icon_resource.h"
#include "pack/le_bytes.h"
#include "pack/pe_checksum.h"
#include "pack/pe_image.h"
#include "pack/pe_resources.h"
#include "pack/setup_build.h"
#include "pack/version_resource.h"
#include "support/child_process.h"
#include "support/pack_in_memory.h"
#include "support/tool_fixture.h"
#include "tools/qmbpack/payload_walk.h"

namespace {

namespace fs = std::filesystem;
namespace pack = qmb::pack;
using qmb::pack::Put16;
using qmb::pack::Put32;
using qmbtest::Bytes;
using qmbtest::Contains;
using qmbtest::HeadersMovedPastTheFirstPage;
using qmbtest::kPackageId;
using qmbtest::Lines;
using qmbtest::Qmbpack;
using qmbtest::ReadBack;
using qmbtest::ReadBytes;
using qmbtest::ReadContainer;
using qmbtest::ReadIdMapFile;
using qmbtest::RunResult;
using qmbtest::Section;
using qmbtest::TemporaryFiles;
using qmbtest::Text;
using qmbtest::ValidJson;
using qmbtest::WriteBytes;

// An empty subclass gives these cases a suite of their own. The members used without a qualifier
// below, such as launcher_, engine_, license_, payload_, dir_, BuildArgs and IdMap, come from the
// Tool fixture, and the cases overwrite those files freely, so a case must not count on what
// another one left behind.
class Build : public qmbtest::Tool {};
QMB_TOOL_BINARIES(Build);

// ---- build: the defaults of the layout ----------------------------------------------------------

TEST_P(Build, BuildFollowsTheLayoutOfASetupExecutable) {
  // The second argument of BuildArgs matters here: the dictionaries read back below are 64 MiB and
  // 16 MiB, while without it the engine dictionary is 1 MiB, as the message expected in
  // UsageErrorsExitWithTwo shows.
  const std::string out = dir_.File("setup.exe");
  const RunResult r = Qmbpack(BuildArgs(out, true));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);  // quiet: standard error is no terminal here
  // The summary counts what was packed.
  uint64_t packed = 0;
  // The license comes from an --entry and the others from the folder. The summary counts 6 entries
  // although the container holds 7, because the manifest is left out of the count. The sixth file
  // is not in this sum, so it must be too small to change the rounded KiB figure.
  for (const std::string& f : {license_, payload_ + "/a.txt", payload_ + "/bin/tool.dll",
                               payload_ + "/data/mixed.bin", payload_ + "/data/noise.bin"}) {
    packed += ReadBytes(f).size();
  }
  char summary[64];
  // "%.0f" rounds to whole KiB, so 5000 bytes, which are 4.88 KiB, would read "5 KiB". The text
  // stops before the compressed size, which depends on the encoder and cannot be told from the
  // inputs.
  std::snprintf(summary, sizeof summary, "6 entries of %.0f KiB, compressed to ",
                static_cast<double>(packed) / 1024);
  EXPECT_TRUE(Contains(r.out, summary)) << summary << r.out;
  EXPECT_TRUE(Contains(r.out, ", package " + std::string(kPackageId) + ", built in ")) << r.out;
  // From here on the file is judged by its bytes and not by what the tool printed: the section
  // table first, then the raw head of both containers, then the entries as the container reader
  // returns them.
  const std::vector<uint8_t> file = ReadBytes(out);
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(file, &image));
  EXPECT_EQ("", qmbtest::VerifyPeChecksum(file));
  // The two added sections follow the launcher's own three, so the indexes 3 and 4 below rest on
  // the section count of the fixture launcher. This has to be an ASSERT, since a shorter table
  // would make the indexing below undefined.
  ASSERT_EQ(5u, image.sections.size());
  const pack::PeSection& stub = image.sections[3];
  const pack::PeSection& arch = image.sections[4];
  EXPECT_EQ(".qmbstub", stub.name);
  EXPECT_EQ(".qmbarch", arch.name);
  EXPECT_EQ(0x42000040u, stub.characteristics);
  EXPECT_EQ(0x42000040u, arch.characteristics);
  // The payload section's raw data ends exactly at the end of the file. Nothing may follow it,
  // because bytes behind the last section are where qmbpack args puts its block and are refused
  // when they are anything else.
  EXPECT_EQ(arch.pointer_to_raw_data + arch.size_of_raw_data, file.size());

  // Containers are found by file offset, so the raw pointer of the section is passed and not its
  // virtual address. Both reads must report 0 in open before the entries or the raw bytes below
  // mean anything.
  const ReadBack engine = ReadContainer(out, stub.pointer_to_raw_data);
  const ReadBack payload = ReadContainer(out, arch.pointer_to_raw_data);
  ASSERT_EQ(0u, engine.open);
  ASSERT_EQ(0u, payload.open);
  // Both pointers stand at the first byte of a container. The offsets used below are the same for
  // the two: the stamp at 0 (16 bytes), the length at 32, the package id at 48 (16 bytes), the
  // check words from 64, and the compression properties at 72 with the dictionary size in the four
  // bytes from 73.
  const uint8_t* e = file.data() + stub.pointer_to_raw_data;
  const uint8_t* p = file.data() + arch.pointer_to_raw_data;
  // The virtual size is the exact length of the container, while the raw size of a PE section is
  // rounded up to the file alignment. Comparing with the raw size would fail whenever padding was
  // added.
  EXPECT_EQ(stub.virtual_size, ReadLe32(e + 32));  // VirtualSize = ContainerLength
  EXPECT_EQ(0x5D, e[72]);
  // The announced dictionary is stored in bytes: 64 MiB is 67,108,864 here, and the payload's 16
  // MiB is 16,777,216 below.
  EXPECT_EQ(64u << 20, ReadLe32(e + 73));
  EXPECT_EQ(0x5D, p[72]);
  EXPECT_EQ(16u << 20, ReadLe32(p + 73));
  pack::Guid package{};
  ASSERT_EQ("", pack::ParseGuid(kPackageId, &package));
  // Both containers carry the same 16 bytes of package id. The stamp and the check words must
  // differ between them all the same, so those cannot be the package id alone.
  EXPECT_EQ(0, std::memcmp(e + 48, package.data(), 16));
  EXPECT_EQ(0, std::memcmp(p + 48, package.data(), 16));
  EXPECT_NE(0, std::memcmp(e, p, 16)) << "ContainerStamps differ";
  EXPECT_NE(ReadLe32(e + 64), ReadLe32(p + 64)) << "first CheckBlock words differ";
  std::u16string code;
  ASSERT_EQ("", pack::ReadVersionString(file, u"000004b0", u"PackageCode", &code));
  EXPECT_EQ(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", code);

  ASSERT_EQ(1u, engine.entries.size());
  const EntryHeader& eh = engine.entries[0];
  EXPECT_EQ(ENGINE_ENTRY_ID, ReadLe64(eh.EntryId));
  EXPECT_EQ(5u, ReadLe32(eh.Attributes));
  // A file time counts steps of 100 ns from 1601, which begins 11,644,473,600 seconds before the
  // Unix epoch. The engine's 1650000000 becomes 13,294,473,600 seconds, stored as
  // 132944736000000000.
  EXPECT_EQ(pack::FileTimeFromUnix(1650000000, 0), ReadLe64(eh.LastWriteTime));
  EXPECT_EQ(ReadBytes(engine_).size(), ReadLe64(eh.DataSize));

  // The manifest first, then the fixed-pattern entry, both with attributes 5, the folder's files
  // after them with 0; the versioned file carries its versions.
  ASSERT_EQ(7u, payload.entries.size());
  EXPECT_EQ(MANIFEST_ENTRY_ID, ReadLe64(payload.entries[0].EntryId));
  EXPECT_EQ(5u, ReadLe32(payload.entries[0].Attributes));
  // This entry's id has its upper 48 bits set and the number 1 in its lower 16 bits. Its place
  // directly behind the manifest is checked, so the order of entries is part of the layout and not
  // a detail of the writer.
  EXPECT_EQ(0xFFFFFFFFFFFF0001ull, ReadLe64(payload.entries[1].EntryId));
  EXPECT_EQ(5u, ReadLe32(payload.entries[1].Attributes));
  // The id map, from id text to source path, is the link between a bare 64-bit id in the container
  // and a file on disk. Without it the loop could not tell which entry is the versioned DLL.
  const std::map<std::string, std::string> ids = IdMap();
  int versioned = 0;
  // The loop starts at 2 to pass over the manifest and the fixed entry, whose attributes are 5. An
  // id missing from the map ends the test here, as ids.at() below would throw for it.
  for (size_t i = 2; i < payload.entries.size(); ++i) {
    const EntryHeader& h = payload.entries[i];
    EXPECT_EQ(0u, ReadLe32(h.Attributes)) << i;
    const std::string id = pack::FormatEntryId(ReadLe64(h.EntryId));
    ASSERT_EQ(1u, ids.count(id)) << id;
    if (ids.at(id) == payload_ + "/bin/tool.dll") {
      ++versioned;
      EXPECT_EQ(0x0002000100000007ull, ReadLe64(h.FileVersion));
      EXPECT_EQ(0x0002000000000000ull, ReadLe64(h.ProductVersion));
    } else {
      EXPECT_EQ(0u, ReadLe64(h.FileVersion));
    }
  }
  // The count proves that the branch for tool.dll was taken. If that file were missing from the
  // container, the other entries would pass with version 0 and the loss would go unseen.
  EXPECT_EQ(1, versioned);
  EXPECT_TRUE(qmbtest::TemporaryFiles(dir_.path()).empty());
}

// Builds once with success and once with a missing payload file. Both outputs must be whole JSON
// documents, so that a caller reading standard output can parse the result whatever the exit
// status is.
TEST_P(Build, TheSummaryAsJson) {
  const std::string out = dir_.File("setup.exe");
  std::vector<std::string> args = BuildArgs(out);
  args.push_back("--json");
  const RunResult r = Qmbpack(args);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(ValidJson(r.out, dir_.File("summary.json"))) << r.out;
  const std::vector<uint8_t> file = ReadBytes(out);
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(file, &image));
  const pack::PeSection* payload = Section(image, ".qmbarch");
  ASSERT_NE(nullptr, payload);
  // The expected fragments are made from the finished file, so the summary must agree with what
  // was written. The comma behind a number is part of the fragment: without it a size of 4096
  // would also be found inside 40960.
  for (const std::string& part :
       {"\"file_size\": " + std::to_string(file.size()) + ",",
        std::string("\"package_id\": \"") + kPackageId + "\"",
        std::string("\"section\": \".qmbarch\""),
        "\"offset\": " + std::to_string(payload->pointer_to_raw_data) + ",",
        "\"container_length\": " +
            std::to_string(ReadLe32(&file[payload->pointer_to_raw_data + 32])),
        std::string("\"entry_count\": 6,"), std::string("\"ratio\": "),
        std::string("\"launcher_found\": \"given\""), std::string("\"seconds\": "),
        std::string("\"problem\": null")}) {
    EXPECT_TRUE(Contains(r.out, part)) << part << "\n" << r.out;
  }
  // One document and one newline, nothing behind it.
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ("}\n", r.out.substr(r.out.size() - 2));
  EXPECT_EQ('{', r.out[0]);

  // A build that fails is an object of its file and its problem, as the reading commands give.
  std::vector<std::string> failing = BuildArgs(dir_.File("other.exe"));
  // The bad --entry is added to an otherwise complete command line, so the missing file is the one
  // thing wrong. That makes it a failed build with status 1 and not a usage error with status 2.
  failing.insert(failing.end(), {"--entry", "7=" + dir_.File("gone.bin"), "--json"});
  const RunResult failed = Qmbpack(failing);
  EXPECT_EQ(1, failed.status);
  EXPECT_EQ(1u, Lines(failed.err)) << failed.err;
  EXPECT_TRUE(ValidJson(failed.out, dir_.File("failed.json"))) << failed.out;
  // The message itself puts the path in quotes, and those quotes are escaped again inside the JSON
  // string. The C++ literal \\\" stands for the two characters \" in the output.
  EXPECT_TRUE(
      Contains(failed.out, "\"problem\": \"\\\"" + dir_.File("gone.bin") + "\\\": no such file\""))
      << failed.out;
}

// ---- folders as written -------------------------------------------------------------------------

TEST_P(Build, FoldersArePackedAsWritten) {
  // The table describes each folder by a function that makes it and by the files that must come
  // back. The loop below builds it, then checks the warnings, the id map, the listing and the
  // extracted contents, so a case needs no checks of its own.
  RunResult r;
  // Folders as written: links, things that are no files, exclusions, names that need escapes and
  // outputs inside the folder; each built, its id map read back and extracted by name.
  struct Folder {
    // The description goes into SCOPED_TRACE, so a failure deep in the shared loop names its case.
    const char* what;
    std::function<void(const std::string& root)> make;
    // A case that brings its own "-o" must bring its own "--id-map" too, because the loop adds its
    // default pair only when "-o" is absent. With "@" in first place, the elements behind it
    // become the lines of the file.
    std::vector<std::string> extra;  // more build arguments; "@" puts them in a response file
    std::map<std::string, std::string> files;  // name below the folder -> contents packed
    // The number of lines on standard error must equal the size of this list, so an unexpected
    // warning fails a case as surely as a missing one. Each text needs to be just a part of its
    // line.
    std::vector<std::string> warnings;         // one line each on standard error
    // POSIX names and file kinds: Wine follows a link as the file it leads to, has no FIFOs, and
    // Windows names hold no newline, tab or backslash and are UTF-16.
    bool posix_only = false;
  };
  // Parent folders are made first, so cases can name files at any depth. A failed ASSERT in here
  // leaves the lambda and not the test, which then goes on and reports what is missing further
  // down.
  auto put = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(WriteBytes(path, Bytes(text)));
  };
  // The same folder path serves all cases and is emptied before each. It is fixed before the table
  // because one case puts its outputs inside this folder and needs the path in its arguments.
  const std::string tree = dir_.File("walk");
  const Folder folders[] = {
      {"links to files, inside and outside",
       [&](const std::string& root) {
         // Three names and two contents: each link to a file becomes an entry under its own name
         // with the bytes of its target. One link is relative and stays inside the folder, the
         // other is absolute and leaves it.
         put(root + "/real.txt", "real");
         put(dir_.File("outside.txt"), "outside");
         fs::create_symlink("real.txt", root + "/same.txt");
         fs::create_symlink(dir_.File("outside.txt"), root + "/out.txt");
       },
       {},
       {{"real.txt", "real"}, {"same.txt", "real"}, {"out.txt", "outside"}},
       {}},
      {"links to folders, dangling links, loops and FIFOs are skipped",
       [&](const std::string& root) {
         // sub/x.txt must be packed once, under its real path, and not again as dirlink/x.txt. The
         // link named loop points at itself, so it can never be resolved. The four things skipped
         // give four warnings.
         put(root + "/sub/x.txt", "x");
         fs::create_symlink("sub", root + "/dirlink");
         fs::create_symlink("gone", root + "/dangling");
         fs::create_symlink("loop", root + "/loop");
         ASSERT_EQ(0, mkfifo((root + "/pipe").c_str(), 0600));
       },
       {},
       {{"sub/x.txt", "x"}},
       {"dirlink\": a symbolic link to a folder, skipped", "dangling\": a symbolic link to nothing",
        "loop\": a symbolic link in a loop", "pipe\": a FIFO, skipped"},
       true},
      {"exclusions by name and by path",
       [&](const std::string& root) {
         for (const char* name : {"keep.txt", "a.pdb", "sub/b.pdb", ".git/config", "docs/x.tmp",
                                  "docs/y.txt", "other/docs/z.tmp", "cache/c.txt", "sub/cache"}) {
           put(root + "/" + name, name);
         }
       },
       {"--exclude", "*.pdb", "--exclude", ".git", "--exclude", "docs/*.tmp", "--exclude",
        "cache/"},
       {{"keep.txt", "keep.txt"},
        {"docs/y.txt", "docs/y.txt"},
        {"other/docs/z.tmp", "other/docs/z.tmp"},
        {"sub/cache", "sub/cache"}},
       {}},
      {"** for any depth, a leading / anchors at the root, ./ is ignored",
       [&](const std::string& root) {
         for (const char* name :
              {"keep.txt", "build/x.o", "sub/build/y.o", "logs/a/b/c.log", "logs/top.log",
               "docs/n.tmp", "docs/deep/er/n.tmp", "other/n.tmp"}) {
           put(root + "/" + name, name);
         }
       },
       {"--exclude", "/build", "--exclude", "./logs/**", "--exclude", "docs/**/*.tmp", "--exclude",
        "./nothing*"},
       {{"keep.txt", "keep.txt"},
        {"sub/build/y.o", "sub/build/y.o"},
        {"other/n.tmp", "other/n.tmp"}},
       {"--exclude \"./nothing*\": excludes nothing below the folders"}},
      {"a leading ./ anchors at the root as / does",
       [&](const std::string& root) {
         // One folder and one plain file, each present at the root and below sub. The anchored
         // patterns remove build/x.o and out, while sub/build/y.o and sub/out stay.
         for (const char* name : {"keep.txt", "build/x.o", "sub/build/y.o", "out", "sub/out"})
           put(root + "/" + name, name);
       },
       {"--exclude", "./build", "--exclude", "./out"},
       {{"keep.txt", "keep.txt"}, {"sub/build/y.o", "sub/build/y.o"}, {"sub/out", "sub/out"}},
       {}},
      {"many stars against a long name take no time to match",
       [&](const std::string& root) {
         // The first pattern asks for "ab" at the end and so removes just the name of 199 letters
         // and a "b". The second asks for a "c" that neither name has: it matches nothing and is
         // warned about. Trying every way to share the letters among the stars would keep the
         // build from ending in reasonable time.
         put(root + "/" + std::string(200, 'a'), "a");
         put(root + "/" + std::string(199, 'a') + "b", "b");
       },
       {"--exclude", "*a*a*a*a*a*a*a*a*a*a*a*ab", "--exclude", "**a**a**a**a**a**a**a**c"},
       {{std::string(200, 'a'), "a"}},
       {"--exclude \"**a**a**a**a**a**a**a**c\": excludes nothing below the folders"}},
      {"patterns from --exclude-from",
       [&](const std::string& root) {
         // The file mixes a byte-order mark, a comment, CR LF ends and empty lines. If the CR
         // stayed on the pattern, "*.log" would no longer match b.log; if the empty line counted
         // as a pattern, it would bring a warning. "/sub/" drops sub/c.txt and keeps
         // other/sub/d.txt.
         for (const char* name : {"a.txt", "b.log", "sub/c.txt", "other/sub/d.txt"})
           put(root + "/" + name, name);
         put(dir_.File("patterns.txt"), "\xEF\xBB\xBF# build leftovers\r\n*.log\r\n\n/sub/\n");
       },
       {"--exclude-from", dir_.File("patterns.txt")},
       {{"a.txt", "a.txt"}, {"other/sub/d.txt", "other/sub/d.txt"}},
       {}},
      {"on Windows letters match in either case and \\ separates folders",
       [&](const std::string& root) {
         // The same arguments give opposite results. Under Wine both patterns match and keep.txt
         // remains alone. On Linux "*.pdb" does not match A.PDB, the backslash is no folder
         // separator, all three files are packed, and both patterns are reported as excluding
         // nothing.
         for (const char* name : {"keep.txt", "A.PDB", "sub/b.txt"}) put(root + "/" + name, name);
       },
       {"--exclude", "*.pdb", "--exclude", "sub\\b.txt"},
       OnWine() ? std::map<std::string, std::string>{{"keep.txt", "keep.txt"}}
                : std::map<std::string, std::string>{{"keep.txt", "keep.txt"},
                                                     {"A.PDB", "A.PDB"},
                                                     {"sub/b.txt", "sub/b.txt"}},
       OnWine() ? std::vector<std::string>{}
                : std::vector<std::string>{"--exclude \"*.pdb\": excludes nothing",
                                           "--exclude \"sub\\b.txt\": excludes nothing"}},
      {"the outputs of an earlier build inside the folder, excluded",
       [&](const std::string& root) {
         // The earlier output is a real setup executable, since an existing file of another kind
         // would not be replaced without --force. Both outputs lie in the folder being packed, so
         // they must be excluded: an output that is also a payload file is refused.
         put(root + "/f.txt", "f");
         fs::copy_file(Built("earlier.exe"), root + "/setup.exe");
         put(root + "/ids.txt", "earlier map");
       },
       {"-o", tree + "/setup.exe", "--id-map", tree + "/ids.txt", "--exclude", "setup.exe",
        "--exclude", "ids.txt"},
       {{"f.txt", "f"}},
       {}},
      {"options from a response file",
       [&](const std::string& root) { put(root + "/f.txt", "f"); },
       {"@", "--product-name My Product", "# a comment", "", "--level 1"},
       {{"f.txt", "f"}},
       {}},
  };
  for (const Folder& f : folders) {
    if (f.posix_only && OnWine()) continue;
    SCOPED_TRACE(f.what);
    // Starting from an empty folder keeps the files of the case before from being packed again and
    // counted as surplus.
    fs::remove_all(tree);
    fs::create_directories(tree);
    f.make(tree);
    // These defaults are overwritten below when a case names its own outputs, so the checks read
    // the files that the build really wrote.
    std::string setup = dir_.File("walk.exe"), map = dir_.File("walk-ids.txt");
    std::vector<std::string> args = {"build",   "--launcher",
                                     launcher_, "--engine",
                                     engine_,   "--folder",
                                     tree,      "--engine-dictionary",
                                     "1MiB",    "--payload-dictionary",
                                     "1MiB"};
    // Each further element becomes one line, an option and its value together. "--product-name My
    // Product" therefore also covers a value that holds a blank and stands without quotes, and the
    // comment and the empty line must be passed over.
    if (!f.extra.empty() && f.extra[0] == "@") {
      std::string lines;
      for (size_t i = 1; i < f.extra.size(); ++i) lines += f.extra[i] + "\n";
      put(dir_.File("options.txt"), lines);
      args.push_back("@" + dir_.File("options.txt"));
    } else {
      for (size_t i = 0; i < f.extra.size(); ++i) {
        if (f.extra[i] == "-o") setup = f.extra[i + 1];
        if (f.extra[i] == "--id-map") map = f.extra[i + 1];
      }
      args.insert(args.end(), f.extra.begin(), f.extra.end());
    }
    // The outputs stay on the command line also when the other options come from a response file,
    // so the two sources of options are used together in that case.
    if (std::find(args.begin(), args.end(), "-o") == args.end())
      args.insert(args.end(), {"-o", setup, "--id-map", map});
    r = Qmbpack(args);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(f.warnings.size(), Lines(r.err)) << r.err;
    for (const std::string& w : f.warnings) EXPECT_TRUE(Contains(r.err, w)) << w << "\n" << r.err;
    std::map<std::string, std::string> names;
    // The map is turned round, from id and name to name and id. Two lines with the same name would
    // collapse into one here, which is why the raw number of lines is compared as well.
    for (const auto& [id, name] : ReadIdMapFile(map)) names[name] = id;
    EXPECT_EQ(f.files.size(), names.size());
    EXPECT_EQ(f.files.size() + 1, Lines(Text(ReadBytes(map))) + 1);  // one line per name
    r = Qmbpack({"list", setup, "--json", "--id-map", map});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(ValidJson(r.out, dir_.File("walk.json"))) << r.out;
    // The target folder is removed first. Otherwise a file extracted for an earlier case could
    // satisfy the comparison of contents below.
    const std::string back = dir_.File("walk-back");
    fs::remove_all(back);
    r = Qmbpack({"extract", setup, "--all", "--id-map", map, "-d", back});
    ASSERT_EQ(0, r.status) << r.err;
    for (const auto& [name, contents] : f.files) {
      EXPECT_EQ(1u, names.count(name)) << name;
      // A folder file's id is computed from its name below the folder, with forward slashes, and
      // from nothing else passed here. Neither the place of the folder nor the contents enter, so
      // a file keeps its id from build to build while its name stays.
      EXPECT_EQ(pack::FormatEntryId(pack::FolderEntryId(name)), names[name]) << name;
      EXPECT_EQ(contents, Text(ReadBytes(back + "/" + name))) << name;
    }
  }
}

// The matcher by its rules, also where stars would make a backtracking matcher take exponential
// time: a table of patterns, texts and verdicts.
TEST(ExcludePattern, MatchesByItsRules) {
  // 3000 equal letters are long enough that a matcher which goes back over every star would not
  // finish, so a slow matcher shows up as a test that hangs and not as a wrong verdict.
  const std::string as(3000, 'a');
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // The last rows come in pairs of meaning: the long text without a final "b" must fail against
  // "...*b", and the same text must still match "...*a". A matcher that merely gave up early on
  // many stars would fail the second.
  const Case cases[] = {
      {"*.pdb", "x.pdb", true},
      {"*.pdb", "sub/x.pdb", false},  // '*' never crosses '/'
      {"?", "/", false},
      {"a?c", "abc", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[a", "[a", true},  // a '[' without its ']' stands for itself
      {"**/*.tmp", "x.tmp", true},
      {"**/*.tmp", "a/b/x.tmp", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},  // "**/" stands for whole folders only
      {"docs/**", "docs/a/b", true},
      {"a**", "ab/c", true},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", as, true},
      {"**a**a**a**a**a**a**a**a**a**b", as, false},
      {"**/" + std::string(20, '*') + "b", as + "/" + as, false},
  };
  // The last argument is false, so letters must agree in case. Just the first 40 characters of
  // pattern and text are printed, since some texts run to thousands.
  for (const Case& c : cases) {
    EXPECT_EQ(c.match, qmbpack::MatchPattern(c.pattern, c.text, false))
        << c.pattern.substr(0, 40) << " / " << c.text.substr(0, 40);
  }
  // With letters folded, as on Windows.
  EXPECT_TRUE(qmbpack::MatchPattern("*.PDB", "x.pdb", true));
  EXPECT_FALSE(qmbpack::MatchPattern("*.PDB", "x.pdb", false));
}

// ---- reproducible output ------------------------------------------------------------------------

TEST_P(Build, SameInputsGiveTheSameBytesWhereverTheyAreCopied) {
  // What is stored comes from pack/, the same in both binaries; the copies and the clock of the
  // files are the host's.
  if (OnWine()) GTEST_SKIP() << "checked with the host binary";
  // A launcher stamped later than the moment below, and one payload file older than it.
  std::vector<uint8_t> launcher = ReadBytes(launcher_);
  // The fixture's PE signature lies at 0x80, and the time stamp follows 4 bytes of signature and 4
  // bytes of machine type and section count. 0x7FFFFFF0 is 2147483632, later than kMoment, so
  // clamping has something to change.
  Put32(&launcher, 0x80 + 8, 0x7FFFFFF0u);  // TimeDateStamp
  ASSERT_TRUE(WriteBytes(launcher_, launcher));
  // The two values are the access and the modification time. 1500000000 lies before kMoment, so
  // this file shows that clamping lowers later times and does not simply set every time to the
  // moment.
  const timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (payload_ + "/a.txt").c_str(), old, 0));
  const std::string copy = dir_.File("copy");
  fs::create_directories(copy);
  // "cp -a" keeps modification times. With a plain copy a.txt would become new, its time would be
  // clamped to the moment instead of staying at 1500000000, and the build from the copy would
  // differ.
  RunResult r = qmbtest::Run({"cp", "-a", launcher_, engine_, license_, payload_, copy});
  ASSERT_EQ(0, r.status) << r.err;

  // The moment lies between the 1500000000 given to a.txt and the 1650000000 of the engine file,
  // so one build has times on both sides of it.
  constexpr int64_t kMoment = 1620000000;
  // Builds from the files below root and returns the bytes of the result. The moment can come
  // through the environment or through the option. The status is checked with EXPECT because an
  // ASSERT cannot be used in a function that returns a value.
  auto build = [&](const std::string& root, const std::string& out, const char* package,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   const std::string& option = "") {
    // The package id is given on the command line each time, because the marks in the containers
    // follow it. The input paths are the sole difference between a build from the original folder
    // and one from the copy.
    std::vector<std::string> args = {QMBPACK_BIN,
                                     "build",
                                     "--launcher",
                                     root + "/loader.exe",
                                     "--engine",
                                     root + "/QMB.DLL",
                                     "-o",
                                     out,
                                     "--folder",
                                     root + "/payload",
                                     "--entry",
                                     "fixed:1=" + root + "/license.txt",
                                     "--package-id",
                                     package,
                                     "--engine-dictionary",
                                     "1MiB",
                                     "--payload-dictionary",
                                     "1MiB"};
    if (!option.empty()) args.insert(args.end(), {"--source-date-epoch", option});
    const RunResult result = qmbtest::Run(args, env);
    EXPECT_EQ(0, result.status) << result.err;
    return ReadBytes(out);
  };
  const std::vector<std::pair<std::string, std::string>> moment = {
      {"SOURCE_DATE_EPOCH", std::to_string(kMoment)}};
  // These two builds run without a moment, so the real file times are stored. They agree because
  // the inputs are not touched between them; the builds compared across folders use the moment.
  const std::vector<uint8_t> first = build(dir_.path(), dir_.File("1.exe"), kPackageId, {});
  EXPECT_TRUE(first == build(dir_.path(), dir_.File("2.exe"), kPackageId, {})) << "built twice";
  const std::vector<uint8_t> clamped = build(dir_.path(), dir_.File("3.exe"), kPackageId, moment);
  EXPECT_TRUE(clamped == build(copy, dir_.File("4.exe"), kPackageId, moment))
      << "built from the copy";
  EXPECT_TRUE(clamped == build(copy, dir_.File("5.exe"), kPackageId, {}, std::to_string(kMoment)))
      << "--source-date-epoch means the same";
  // The inputs are those of the first build and just the package id changes, so the differences
  // checked further down can be put down to the id.
  const std::vector<uint8_t> other =
      build(dir_.path(), dir_.File("6.exe"), "{00000000-0000-0000-0000-000000000001}", {});

  // The clamped times: no time after the moment, each CreationTime the last-write time, the older
  // file's time kept; the PE header's TimeDateStamp clamped as well (and left alone without one).
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(clamped, &image));
  // The time stamp of 2147483632 comes down to 1620000000 with a moment. The next line shows that
  // the launcher's value is kept as it was when no moment is given.
  EXPECT_EQ(static_cast<uint32_t>(kMoment), ReadLe32(&clamped[0x80 + 8]));
  EXPECT_EQ(0x7FFFFFF0u, ReadLe32(&first[0x80 + 8]));
  const uint64_t limit = pack::FileTimeFromUnix(kMoment, 0);
  size_t entries = 0;
  for (const char* name : {".qmbstub", ".qmbarch"}) {
    // The entries are read from 4.exe while the offsets come from the image of 3.exe. That works
    // because the two files were just found to be equal byte for byte.
    for (const EntryHeader& h :
         ReadContainer(dir_.File("4.exe"), Section(image, name)->pointer_to_raw_data).entries) {
      ++entries;
      // The time a file was created changes when it is copied, so storing it would make the output
      // depend on where the inputs lie. The last-write time stands in both fields instead.
      EXPECT_EQ(ReadLe64(h.LastWriteTime), ReadLe64(h.CreationTime));
      // a.txt is recognised by the id computed from its name. It keeps 1500000000, and the other
      // entries, the manifest among them, carry the moment itself.
      const bool older = ReadLe64(h.EntryId) == pack::FolderEntryId("a.txt");
      EXPECT_EQ(older ? pack::FileTimeFromUnix(1500000000, 0) : limit, ReadLe64(h.LastWriteTime));
    }
  }
  EXPECT_EQ(8u, entries);  // the engine, the manifest and six files

  // The marks follow the package id, and differ between the two containers.
  ASSERT_EQ(first.size(), other.size());
  ASSERT_EQ("", pack::ParsePe(first, &image));
  // The offsets are taken from the first file and used in both. This holds because the sizes were
  // found equal and the two builds differ in the package id alone.
  const uint32_t stub = Section(image, ".qmbstub")->pointer_to_raw_data,
                 arch = Section(image, ".qmbarch")->pointer_to_raw_data;
  // In each container the 16 bytes of the stamp and the first check word must change with the
  // package id, so that two packages made from the same files can be told apart.
  for (uint32_t at : {stub, arch}) {
    EXPECT_NE(0, std::memcmp(&first[at], &other[at], 16)) << "ContainerStamp";
    EXPECT_NE(ReadLe32(&first[at + 64]), ReadLe32(&other[at + 64])) << "CheckBlock";
  }
  EXPECT_NE(0, std::memcmp(&first[stub], &first[arch], 16));

  // A SOURCE_DATE_EPOCH that is no moment is a usage error.
  r = qmbtest::Run({QMBPACK_BIN, "build", "--launcher", launcher_, "--engine", engine_, "-o",
                    dir_.File("7.exe"), "--folder", payload_},
                   {{"SOURCE_DATE_EPOCH", "yesterday"}});
  EXPECT_EQ(2, r.status);
  EXPECT_TRUE(
      Contains(r.err, "SOURCE_DATE_EPOCH \"yesterday\": give whole seconds since 1970-01-01 UTC"))
      << r.err;
  // The value is refused before an output is made, so a wrong environment leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir_.File("7.exe")));
}

// ---- refusals -----------------------------------------------------------------------------------

TEST_P(Build, BuildRefusesBadInputWithOneLineAndNoOutput) {
  // A finished setup executable serves twice: as a launcher that already has the added sections,
  // and after the table as an existing output that may be replaced without --force.
  const std::string setup = Built("other.exe");
  // The optional header starts behind the 4-byte signature and the 20-byte file header, hence 0x80
  // + 24. The magic is little-endian, so the bytes 0x0B and 0x02 make 0x020B.
  std::vector<uint8_t> wide_pe = qmbtest::MakeLauncher();
  wide_pe[0x80 + 24] = 0x0B, wide_pe[0x80 + 25] = 0x02;  // PE32+ magic
  ASSERT_TRUE(WriteBytes(dir_.File("wide.exe"), wide_pe));
  // The offset is that of the first free place for a section header: 128 + 24 + 224 bytes of
  // optional header lead to the table at 376, three headers of 40 bytes end at 496, and the byte
  // set is 506. One byte that is not zero there means that adding a header would overwrite
  // something.
  std::vector<uint8_t> crowded = qmbtest::MakeLauncher();
  crowded[0x80 + 24 + 0xE0 + 3 * 40 + 10] = 1;  // behind the section table
  ASSERT_TRUE(WriteBytes(dir_.File("crowded.exe"), crowded));
  ASSERT_TRUE(
      WriteBytes(dir_.File("deep.exe"), HeadersMovedPastTheFirstPage(qmbtest::MakeLauncher())));
  // This DLL exports QmbMainW without decoration, while the launcher's engine must export
  // _QmbMainW@8. A check that looked just for the bare name inside the export would accept it
  // wrongly.
  ASSERT_TRUE(WriteBytes(dir_.File("noexport.dll"), qmbtest::MakeEngine("QmbMainW")));
  // Unreadable inputs: run as another user where the test runs as root, whom modes do not stop.
  fs::create_directories(payload_ + "/locked");
  // This file is part of the payload folder from the start and is readable in the earlier cases.
  // The case for the unreadable subfolder takes the folder's mode away itself.
  ASSERT_TRUE(WriteBytes(payload_ + "/locked/secret.txt", Bytes("s")));
  ASSERT_TRUE(WriteBytes(dir_.File("locked.exe"), qmbtest::MakeLauncher()));
  ASSERT_EQ(0, chmod(dir_.File("locked.exe").c_str(), 0));
  // Where the test runs as root, the unreadable cases need setpriv to become another user, and
  // they are passed over without it. A test that is not run as root can run them directly.
  const bool root = geteuid() == 0;
  const bool other_user = !root || qmbtest::Run({"sh", "-c", "command -v setpriv"}).status == 0;
  struct Case {
    const char* what;
    // The function gets a complete, valid argument list and spoils one thing in it. It may also
    // change the disk, as the unreadable subfolder does, and such a change stays in force for the
    // cases behind it.
    std::function<void(std::vector<std::string>*)> change;
    std::string message;
    bool unreadable = false;  // the case needs files this user cannot read
    bool posix_only = false;  // FIFOs are a POSIX matter
  };
  // Replaces the value of an option already in the list, or appends option and value when it is
  // absent. Replacing matters for options such as "--launcher": a second occurrence would test how
  // repeats are treated and not the bad value.
  auto set = [](std::vector<std::string>* a, const std::string& option, const std::string& value) {
    for (size_t i = 0; i + 1 < a->size(); ++i) {
      if ((*a)[i] == option) {
        (*a)[i + 1] = value;
        return;
      }
    }
    a->insert(a->end(), {option, value});
  };
  const std::string long64(64, 'x');
  std::string emoji32;
  for (int k = 0; k < 32; ++k) emoji32 += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // The link has a name of its own, so comparing path texts would not show that writing to it
  // concerns the engine. The case that uses it requires the two to be recognised as one file.
  fs::create_symlink(engine_, dir_.File("engine-link.dll"));
  const std::string notes = dir_.File("notes.txt");
  ASSERT_TRUE(WriteBytes(notes, Bytes("my notes\n")));
  // The FIFO has neither reader nor writer. An ordinary open of it would wait without end, so the
  // cases that name it also show that the kind of file is looked at first.
  if (!OnWine()) {
    ASSERT_EQ(0, mkfifo(dir_.File("fifo").c_str(), 0600));
  }
  // Inputs that are no payload files: a file of patterns and a response file.
  const std::string patterns = dir_.File("patterns.txt"), options = dir_.File("options.txt");
  ASSERT_TRUE(qmbtest::WriteText(patterns, "a.txt\n"));
  ASSERT_TRUE(qmbtest::WriteText(options, "--level 1\n"));
  const std::string large = dir_.File("large.txt");
  ASSERT_TRUE(qmbtest::WriteText(large, "*.tmp\n"));
  // Growing the file by its size alone makes 16,777,217 bytes, one more than the bound, without
  // writing them. The message rounds this to "16.0 MiB", which is why it also states the limit.
  fs::resize_file(large, (16u << 20) + 1);
  fs::create_directories(dir_.File("sub"));
  // Messages are compared as parts of the line, starting in most rows at the file name, so the
  // temporary folder in front does not matter. Where two files are involved, the text also names
  // the second one, as a user needs both to mend the conflict.
  const Case cases[] = {
      {"missing launcher", [&](auto* a) { set(a, "--launcher", dir_.File("none.exe")); },
       "none.exe\": no such file"},
      {"launcher not a PE", [&](auto* a) { set(a, "--launcher", license_); },
       "license.txt\": not a PE file"},
      {"64-bit launcher", [&](auto* a) { set(a, "--launcher", dir_.File("wide.exe")); },
       "wide.exe\": not a 32-bit launcher"},
      {"DLL as launcher", [&](auto* a) { set(a, "--launcher", engine_); },
       "QMB.DLL\": not a 32-bit launcher: it is a DLL"},
      {"no room for the sections", [&](auto* a) { set(a, "--launcher", dir_.File("crowded.exe")); },
       "crowded.exe\": the bytes behind its section table are in use"},
      {"section table beyond the first 4 KiB",
       [&](auto* a) { set(a, "--launcher", dir_.File("deep.exe")); },
       "deep.exe\": its section table would end beyond the first 4096 bytes, where the launcher "
       "looks for .qmbstub"},
      {"sections already present", [&](auto* a) { set(a, "--launcher", setup); },
       "other.exe\": already has a .qmbstub section"},
      {"missing engine", [&](auto* a) { set(a, "--engine", dir_.File("none.dll")); },
       "none.dll\": no such file"},
      {"engine not a DLL", [&](auto* a) { set(a, "--engine", launcher_); },
       "loader.exe\": not an engine library: it is not a DLL"},
      {"engine without the export", [&](auto* a) { set(a, "--engine", dir_.File("noexport.dll")); },
       "noexport.dll\": not an engine library: it does not export _QmbMainW@8"},
      {"duplicate id",
       [&](auto* a) {
         // "0x1" and "1" are two spellings of the same id, so duplicates must be found by value.
         // The file given second is the one refused, and the message names the first as the owner.
         a->insert(a->end(), {"--entry", "0x1=" + engine_, "--entry", "1=" + launcher_});
       },
       "loader.exe\": entry id 0000000000000001 is already taken by \"" + engine_ + "\""},
      {"duplicate of a folder file",
       [&](auto* a) {
         // The id is the one computed for a.txt in the payload folder. The explicit entry takes it
         // first, so the complaint is about the folder's file although the user wrote the id for
         // the engine.
         a->insert(a->end(), {"--entry", "F83B0E52294130E1=" + engine_});
       },
       "a.txt\": entry id F83B0E52294130E1 is already taken"},
      {"missing payload file",
       [&](auto* a) {
         a->insert(a->end(), {"--entry", "7=" + dir_.File("gone.bin")});
       },
       "gone.bin\": no such file"},
      {"missing folder",
       [&](auto* a) {
         a->insert(a->end(), {"--folder", dir_.File("nowhere")});
       },
       "nowhere\": no such folder"},
      {"value too long",
       [&](auto* a) {
         // 64 letters are one more than the 63 the slot can hold. The message names the launcher,
         // because the size of the slot is a property of that file and not of qmbpack.
         a->insert(a->end(), {"--product-name", long64});
       },
       "--product-name: 64 UTF-16 units, but the ProductName slot of \"" + launcher_ +
           "\" holds at most 63"},
      {"arguments too long",
       [&](auto* a) {
         a->insert(a->end(), {"--arguments", long64});
       },
       "--arguments: 64 UTF-16 units, but the Arguments slot"},
      {"32 characters beyond the BMP",
       [&](auto* a) {
         // 32 characters look short enough for a slot of 63, but each takes two UTF-16 units,
         // which makes 64. Counting characters would let this text through, and counting its 128
         // bytes of UTF-8 would give another number in the message.
         a->insert(a->end(), {"--company-name", emoji32});
       },
       "--company-name: 64 UTF-16 units, but the CompanyName slot"},
      {"output is the launcher", [&](auto* a) { set(a, "-o", launcher_); },
       "loader.exe\": --output names the launcher"},
      {"output is a payload file, spelt with ./",
       [&](auto* a) { set(a, "-o", dir_.path() + "/./license.txt"); },
       "license.txt\": --output names the payload file"},
      {"output is a link to the engine",
       [&](auto* a) { set(a, "-o", dir_.File("engine-link.dll")); },
       "engine-link.dll\": --output names the engine"},
      {"id map is a payload file", [&](auto* a) { set(a, "--id-map", license_); },
       "license.txt\": --id-map names the payload file"},
      {"output is a file of a folder", [&](auto* a) { set(a, "-o", payload_ + "/a.txt"); },
       "a.txt\": --output names the payload file \"" + payload_ + "/a.txt\""},
      {"id map is a file of a folder",
       [&](auto* a) { set(a, "--id-map", payload_ + "/data/mixed.bin"); },
       "mixed.bin\": --id-map names the payload file"},
      {"output exists and is no setup executable", [&](auto* a) { set(a, "-o", notes); },
       "notes.txt\": exists and is not a setup executable (it has no .qmbstub section): qmbpack "
       "replaces only a setup executable unless --force is given"},
      {"a FIFO as the output", [&](auto* a) { set(a, "-o", dir_.File("fifo")); },
       "fifo\": exists and is not a regular file (a FIFO, a device or a socket)", false, true},
      {"--force replaces no FIFO",
       [&](auto* a) {
         set(a, "-o", dir_.File("fifo"));
         a->push_back("--force");
       },
       "fifo\": exists and is not a regular file (a FIFO, a device or a socket): qmbpack never "
       "replaces one, not even with --force",
       false, true},
      {"--force replaces no folder",
       [&](auto* a) {
         set(a, "-o", dir_.File("sub"));
         // The earlier case shows that --force does not reach a FIFO; this one shows the same for
         // a folder, with a message of its own.
         a->push_back("--force");
       },
       "sub\": --output is a folder"},
      {"-o and the id map: one new file spelt two ways",
       [&](auto* a) {
         set(a, "-o", dir_.File("new.exe"));
         set(a, "--id-map", dir_.path() + "/./new.exe");
       },
       "new.exe\": --id-map and --output name the same file"},
      {"-o and the id map: one new file, once through ..",
       [&](auto* a) {
         set(a, "-o", dir_.File("sub/../new.exe"));
         set(a, "--id-map", dir_.File("new.exe"));
       },
       "new.exe\": --id-map and --output name the same file"},
      {"-o names the file of patterns, even with --force",
       [&](auto* a) {
         // --force lifts the rule about existing files that are no setup executables. It must not
         // lift the rule that an output may not be one of the inputs, and a file of patterns
         // counts as an input.
         a->insert(a->end(), {"--exclude-from", patterns, "--force"});
         set(a, "-o", patterns);
       },
       "patterns.txt\": --output names the file of patterns"},
      {"the id map names the response file",
       [&](auto* a) {
         // The response file is named by the "@" argument and not by an option, yet it is
         // protected like the other inputs. Its contents are checked after the table to be
         // unchanged.
         a->push_back("@" + options);
         set(a, "--id-map", options);
       },
       "options.txt\": --id-map names the response file"},
      {"a FIFO as the file of patterns",
       [&](auto* a) {
         // Reading patterns from a FIFO would wait for a writer that never comes, so the tool must
         // refuse it by its kind. The words in brackets tell the user which role the file had.
         a->insert(a->end(), {"--exclude-from", dir_.File("fifo")});
       },
       "fifo\": not a regular file (a file of patterns)", false, true},
      {"a FIFO as a response file", [&](auto* a) { a->push_back("@" + dir_.File("fifo")); },
       "fifo\": not a regular file (a response file)", false, true},
      {"a file of patterns beyond its bound",
       [&](auto* a) {
         a->insert(a->end(), {"--exclude-from", large});
       },
       "large.txt\": a file of patterns of 16.0 MiB, more than the 16 MiB one may hold"},
      {"a FIFO as a payload file",
       [&](auto* a) {
         a->insert(a->end(), {"--entry", "9=" + dir_.File("fifo")});
       },
       "fifo\": not a regular file", false, true},
      {"id map folder missing", [&](auto* a) { set(a, "--id-map", dir_.File("nodir/ids.txt")); },
       "ids.txt\": its folder does not exist"},
      {"response file missing", [&](auto* a) { a->push_back("@" + dir_.File("none.txt")); },
       "none.txt\": no such file (a response file)"},
      {"unreadable launcher", [&](auto* a) { set(a, "--launcher", dir_.File("locked.exe")); },
       "locked.exe\": cannot read: Permission denied", true},
      {"unreadable subfolder",
       [&](auto*) { ASSERT_EQ(0, chmod((payload_ + "/locked").c_str(), 0)); },
       "\"" + payload_ + "/locked\": cannot be read: Permission denied", true},
      {"output folder missing", [&](auto* a) { set(a, "-o", dir_.File("none/setup.exe")); },
       "setup.exe\": its folder does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.unreadable && !other_user) || (c.posix_only && OnWine())) continue;
    // A fresh argument list for every case, so that one case's change to it cannot reach the next.
    std::vector<std::string> args = BuildArgs(dir_.File("setup.exe"));
    c.change(&args);
    RunResult r;
    if (c.unreadable && root) {
      // The other user must be able to create files in this folder. Otherwise the build could fail
      // on its output and the unreadable input would not be what is tested.
      ASSERT_EQ(0, chmod(dir_.path().c_str(), 0777));
      // setpriv runs the tool as user and group 65534 without further groups, so the modes set
      // above apply to it. This path names QMBPACK_BIN directly, also when the suite is running
      // for Wine.
      args.insert(args.begin(),
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QMBPACK_BIN});
      r = qmbtest::Run(args);
    } else {
      r = Qmbpack(args);
    }
    // Status 1 stands for an input or output that cannot be used. Status 2 is kept for command
    // lines that are wrong in themselves, which UsageErrorsExitWithTwo covers.
    EXPECT_EQ(1, r.status);
    // One line with the prefix "qmbpack: " at its very start, and no further lines: this rules out
    // both a second message about the same fault and a warning mixed in with the refusal.
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(0u, r.err.find("qmbpack: ")) << r.err;
    EXPECT_FALSE(fs::exists(dir_.File("setup.exe")));
    // The output is written under a temporary name first, so a refusal that came too late would
    // show as a leftover here even though setup.exe itself does not exist.
    EXPECT_TRUE(qmbtest::TemporaryFiles(dir_.path()).empty());
  }
  // The inputs named as outputs are untouched, and so is the file that is no setup executable.
  EXPECT_EQ(qmbtest::MakeLauncher(), ReadBytes(launcher_));
  EXPECT_EQ(qmbtest::MakeEngine(), ReadBytes(engine_));
  EXPECT_EQ("Licence: use it well.\n", Text(ReadBytes(license_)));
  EXPECT_EQ("hello\n", Text(ReadBytes(payload_ + "/a.txt")));
  EXPECT_EQ("my notes\n", Text(ReadBytes(notes)));
  EXPECT_EQ("a.txt\n", Text(ReadBytes(patterns)));
  EXPECT_EQ("--level 1\n", Text(ReadBytes(options)));
  EXPECT_FALSE(fs::exists(dir_.File("new.exe")));
  if (!OnWine()) {
    EXPECT_EQ(fs::file_type::fifo, fs::symlink_status(dir_.File("fifo")).type());
  }

  // A setup executable is replaced as it is; any other file only with --force.
  RunResult r = Qmbpack(BuildArgs(setup));
  EXPECT_EQ(0, r.status) << r.err;
  // The notes file was refused as an output in the table above. With --force the same path is
  // accepted, and verify then shows that it holds a complete setup executable and no longer the
  // notes.
  std::vector<std::string> forced = BuildArgs(notes);
  forced.push_back("--force");
  r = Qmbpack(forced);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0, Qmbpack({"verify", notes}).status);
}

// ---- command lines that are wrong in themselves
// ---------------------------------------------------

TEST_P(Build, UsageErrorsExitWithTwo) {
  // A command line that would work as it stands, so whatever is added to it is the cause of the
  // error.
  std::vector<std::string> build = BuildArgs(dir_.File("x.exe"));
  // Works on a copy, so the extra arguments of one row do not pile up in the next.
  auto with = [&build](std::vector<std::string> extra) {
    std::vector<std::string> a = build;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Some values probe the arithmetic. 17179869185 is 2^34 + 1; taken as units of 2^30 bytes it is
  // 2^64 + 2^30, which would wrap in 64 bits to an acceptable 1 GiB. The 23 digits of the next
  // size do not fit in 64 bits at all. The epoch 253402300800 is one second beyond its bound.
  ExpectUsageErrors(
      {
          {{"build"}, ", which this command needs (qmbpack build --help lists the options)"},
          {{"build", "--launcher", launcher_, "--engine", engine_},
           "give --output, which this command needs"},
          {with({"--quiet=maybe"}), "--quiet takes no value (\"maybe\" given)"},
          {with({"--level", "12"}), "--level \"12\": give a preset from 0 to 9"},
          {with({"--level", "fast"}), "--level \"fast\": give a preset from 0 to 9"},
          {with({"--payload-dictionary", "big"}),
           "--payload-dictionary \"big\": give a size from 4KiB to 1536MiB"},
          {with({"--engine-dictionary", "1KiB"}),
           "--engine-dictionary \"1KiB\": give a size from 4KiB to 1536MiB"},
          {with({"--encoder-dictionary", "2MiB"}),
           "--encoder-dictionary \"2MiB\": larger than the announced dictionary of "
           "--engine-dictionary "
           "(1.00 MiB)"},
          {with({"--encoder-dictionary", "1KiB"}),
           "--encoder-dictionary \"1KiB\": give a size from 4KiB to 1536MiB"},
          {with({"--source-date-epoch", "1.5"}),
           "--source-date-epoch \"1.5\": give whole seconds since 1970-01-01 UTC"},
          {with({"--source-date-epoch", "253402300800"}), "from 0 to 253402300799"},
          {with({"--payload-dictionary", "17179869185G"}),
           "\"17179869185G\": give a size from 4KiB to 1536MiB"},
          {with({"--payload-dictionary", "99999999999999999999999"}),
           "give a size from 4KiB to 1536MiB"},
          {with({"--no-such-option"}),
           "unknown option \"--no-such-option\" (qmbpack build --help lists the options)"},
          // One value per occurrence of a repeatable option.
          {with({"--folder", payload_, "r5"}),
           "unexpected argument \"r5\": each option takes one value; give the option again for "
           "more"},
          {with({"--exclude", "*.gz", "copyright"}), "unexpected argument \"copyright\""},
          {with({"--folder", payload_, "-9"}), "unknown option \"-9\""},
          {with({"--folder"}), "--folder needs a value (qmbpack build --help lists the options)"},
          {with({"--json", "--verbose"}), "--json and --verbose exclude each other"},
          {with({"--engine-level", "10"}), "--engine-level \"10\": give a preset from 0 to 9"},
          {with({"--package-id", "zzz"}), "--package-id \"zzz\""},
          {with({"--product-code", "{1234}"}), "--product-code \"{1234}\": a GUID has the form"},
          {with({"--entry", "xyz=" + license_}),
           "--entry \"xyz=" + license_ + "\": bad entry id \"xyz\""},
          {with({"--entry", "12="}), "give ID=FILE"},
          {with({"--entry", "12=-"}), "\"-\" (standard input) is not supported"},
          {with({"--product-name", "\xC3"}), "--product-name: the text is not valid UTF-8", true},
          {with({"--quiet", "--verbose"}), "--quiet and --verbose exclude each other"},
          {{"build", "--launcher", launcher_, "--engine", engine_, "-o", "-"},
           "--output: \"-\" (standard input or output) is not supported"},
      },
      launcher_);
}

// Copies the tool into a made-up installation and runs it from there, since the search for a
// launcher starts from the place of the running program. The files beside it are then added and
// removed step by step, so the order of the steps below matters.
TEST_P(Build, BuildTakesTheLauncherInstalledBesideTheTool) {
  // The installed layouts: bin/qmbpack with share/qmb/ beside bin/ on Linux, qmbpack.exe with
  // share\qmb\ beside it on Windows.
  const std::string tool = qmbtest::QmbpackCommand().back();
  // The blank in the folder name checks that the tool's own path is handled as one piece.
  const std::string root = dir_.File("in stalled");
  const std::string bin = OnWine() ? root : root + "/bin";
  const std::string name = fs::path(tool).filename().string();
  fs::create_directories(bin);
  fs::create_directories(root + "/share/qmb");
  fs::copy_file(tool, bin + "/" + name);
  fs::copy_file(launcher_, root + "/share/qmb/loader.exe");
  // The last element of the command is the tool itself, and whatever stands before it is needed to
  // start it. Replacing just that element keeps the same lines working for both binaries.
  std::vector<std::string> command = qmbtest::QmbpackCommand();
  command.back() = bin + "/" + name;
  // The lambda holds command by reference, so changing its last element further down is enough to
  // run another copy of the tool.
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), command.begin(), command.end());
    return qmbtest::Run(args, qmbtest::QmbpackEnvironment());
  };
  const std::string out = dir_.File("setup.exe");
  // No --launcher is given, and the summary must say where the launcher was found. A user could
  // not otherwise tell which of several launchers went into the file.
  RunResult r = run({"build", "--engine", engine_, "-o", out, "--entry", "1=" + license_});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "share" + std::string(OnWine() ? "\\" : "/") + "qmb" +
                                  (OnWine() ? "\\" : "/") +
                                  "loader.exe (installed beside qmbpack)"))
      << r.out;
  EXPECT_EQ(0, run({"verify", out}).status);
  r = run({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(Contains(r.out, "qmbpack ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "launcher 9.0.0.0: ")) << r.out;  // the template's FileVersion
  // --launcher still wins.
  r = run({"build", "--launcher", launcher_, "--engine", engine_, "-o", out, "--entry",
           "1=" + license_});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "  launcher " + launcher_ + " (given)")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  engine " + engine_ + " (given)")) << r.out;

  // Without --engine: the setup engine beside the launcher, named in the summary; without it
  // there, one line and exit 1.
  const std::string sep = OnWine() ? "\\" : "/";
  // The installation has a launcher but no engine yet, so this must fail. The same command without
  // --engine succeeds a few lines below, after QMBSETUP.DLL has been copied in.
  r = run({"build", "-o", dir_.File("noengine.exe"), "--entry", "1=" + license_});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "no --engine given, and no \"")) << r.err;
  EXPECT_TRUE(Contains(r.err, "QMBSETUP.DLL\" beside the launcher")) << r.err;
  EXPECT_FALSE(fs::exists(dir_.File("noengine.exe")));
  fs::copy_file(engine_, root + "/share/qmb/QMBSETUP.DLL");
  r = run({"build", "-o", out, "--entry", "1=" + license_});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "share" + sep + "qmb" + sep +
                                  "QMBSETUP.DLL (beside the launcher, installed beside qmbpack)"))
      << r.out;

  // Without an installed launcher and without a build tree's pointer file: one line, exit 1.
  fs::remove(root + "/share/qmb/loader.exe");
  r = run({"build", "--engine", engine_, "-o", dir_.File("none.exe"), "--entry", "1=" + license_});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_TRUE(Contains(r.err, "no --launcher given, and no launcher at")) << r.err;
  EXPECT_FALSE(fs::exists(dir_.File("none.exe")));
  // The missing launcher is an error for build, but --version still reports it as a plain fact.
  EXPECT_TRUE(Contains(run({"--version"}).out, "launcher: none found"));

  // Paths shown by --version and the summary are escaped as every text is (POSIX names: Windows
  // names hold no control characters).
  if (OnWine()) return;
  // The folder name holds an escape sequence that sets a terminal's title: ESC, "]0;title" and
  // BEL. In the literal, \x07 ends where it should because the "s" behind it is no hexadecimal
  // digit; a name going on with a letter from a to f would be read differently.
  const std::string steer = dir_.File("in\x1B]0;title\x07stalled");
  fs::create_directories(steer + "/bin");
  fs::create_directories(steer + "/share/qmb");
  fs::copy_file(tool, steer + "/bin/" + name);
  fs::copy_file(launcher_, steer + "/share/qmb/loader.exe");
  command.back() = steer + "/bin/" + name;
  // The two commands print the launcher's path in different places, --version and the summary of a
  // build, so both have to escape it.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"build", "--engine", engine_, "-o",
                                              steer + "/setup.exe", "--entry", "1=" + license_}}) {
    r = run(args);
    EXPECT_EQ(0, r.status) << r.err;
    // No raw control character may reach the terminal. The next check looks for the visible
    // spelling, in which \x1B is four ordinary characters, so dropping the characters silently
    // would not pass either.
    EXPECT_EQ(std::string::npos, qmbtest::FirstControl(r.out)) << r.out;
    EXPECT_TRUE(Contains(r.out, "in\\x1B]0;title\\x07stalled")) << r.out;
  }
}

// ---- output only when complete ------------------------------------------------------------------

// ---- what the launcher's resources become
// --------------------------------------------------------

TEST_P(Build, FileAndProductVersionsReachTheBinaryVersion) {
  // Each row gives the two version texts and the numbers that must result. The text goes into the
  // version strings unchanged, while the binary fields take just what can be read as a number at
  // its start.
  struct Case {
    std::string file_version, product_version;
    uint64_t file_fixed, product_fixed;  // VS_FIXEDFILEINFO of the result
    std::vector<std::string> warnings;
  };
  const uint64_t launcher = 0x0009000000000000ull;  // the fixture launcher's 9.0.0.0
  const Case cases[] = {
      {"2.3.4.5", "1.0 beta", 0x0002000300040005ull, 0x0001000000000000ull, {}},
      {"7",
       "Beta",
       0x0007000000000000ull,
       launcher,
       {"--product-version \"Beta\": starts with no version number a.b.c.d (0 to 65535 each), so "
        "the binary product version stays the launcher's"}},
      {"70000.1",
       "65535.65535.65535.65535",
       launcher,
       0xFFFFFFFFFFFFFFFFull,
       {"--file-version \"70000.1\": starts with no version number"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_version + " / " + c.product_version);
    const std::string out = dir_.File("versions.exe");
    std::vector<std::string> args = BuildArgs(out);
    args.insert(args.end(),
                {"--file-version", c.file_version, "--product-version", c.product_version});
    const RunResult r = Qmbpack(args);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.warnings.size(), Lines(r.err)) << r.err;
    for (const std::string& w : c.warnings) EXPECT_TRUE(Contains(r.err, w)) << r.err;
    const std::vector<uint8_t> file = ReadBytes(out);
    uint64_t product = 0, version = 0;
    // The product version comes out first and the file version second. Swapping the two would
    // still compile, as both are 64-bit numbers.
    ASSERT_TRUE(pack::ReadFixedVersion(file, &product, &version));
    EXPECT_EQ(c.file_fixed, version);
    EXPECT_EQ(c.product_fixed, product);
    std::u16string text;
    ASSERT_EQ("", pack::ReadVersionString(file, u"000004b0", u"ProductVersion", &text));
    // The string must be the text as given, also for "Beta", where the binary field kept the
    // launcher's value. Widening char by char is enough because these texts are plain ASCII.
    EXPECT_EQ(std::u16string(c.product_version.begin(), c.product_version.end()), text);
    // info shows the binary versions beside the strings, as text and in JSON.
    const std::string file_text = pack::FormatVersion(c.file_fixed);
    const std::string product_text = pack::FormatVersion(c.product_fixed);
    const RunResult info = Qmbpack({"info", out});
    EXPECT_TRUE(
        Contains(info.out, "binary version: file " + file_text + ", product " + product_text))
        << info.out;
    const RunResult json = Qmbpack({"info", "--json", out});
    // The fragment includes line breaks and indentation, so a change to the JSON layout has to be
    // made here too.
    EXPECT_TRUE(Contains(json.out, "\"binary_version\": {\n    \"file\": \"" + file_text +
                                       "\",\n    \"product\": \"" + product_text + "\"\n  }"))
        << json.out;
  }
}

// An icon file of the given images (each as its width and height, 32 bits, and its data).
std::vector<uint8_t> IconFile(
    const std::vector<std::pair<unsigned, std::vector<uint8_t>>>& images) {
  // The header is 6 bytes: a reserved 0, the type 1 for icons, and the number of images. Just the
  // low byte of that number is filled in, which is enough for up to 255 images.
  std::vector<uint8_t> ico = {0, 0, 1, 0, static_cast<uint8_t>(images.size()), 0};
  // The images start behind the header and one 16-byte directory entry each. With two images the
  // first one lies at 6 + 32 = 38.
  size_t offset = 6 + 16 * images.size();
  for (const auto& [side, data] : images) {
    const size_t at = ico.size();
    ico.resize(at + 16);
    // A side has one byte in the directory, so 256 does not fit and is written as 0, as the icon
    // format lays down.
    ico[at] = ico[at + 1] = static_cast<uint8_t>(side == 256 ? 0 : side);
    // The remaining fields of the entry are the planes at 4, the bits per pixel at 6, the data's
    // length at 8 and its offset at 12.
    Put16(&ico, at + 4, 1);
    Put16(&ico, at + 6, 32);
    Put32(&ico, at + 8, static_cast<uint32_t>(data.size()));
    Put32(&ico, at + 12, static_cast<uint32_t>(offset));
    // With the 1128-byte bitmap used below, the second image starts at 38 + 1128 = 1166. The data
    // must be appended in the order of the entries, or these offsets would point at the wrong
    // image.
    offset += data.size();
  }
  for (const auto& image : images) ico.insert(ico.end(), image.second.begin(), image.second.end());
  return ico;
}

// Checks the new icons at three levels: what info prints, the icon group and the image bytes in
// the resources, and the sections that had to move. Four malformed icon files follow, each refused
// without an output.
TEST_P(Build, AnIconReplacesTheLaunchersIcons) {
  // A 16x16 bitmap and a 256x256 PNG far larger than the launcher's resource section, which then
  // grows and moves the .reloc section behind it.
  std::vector<uint8_t> bitmap(40 + 16 * 16 * 4 + 16 * 4, 0x11);
  // The first field of a bitmap header is its own length, 40, which marks the data as a bitmap.
  // The other bytes are filler: 40 of header, 1024 of pixels and 64 of mask, 1128 in all.
  Put32(&bitmap, 0, 40);
  // Filler bytes with the 8-byte PNG signature written over their start. There is no real picture
  // behind it, so the 256x256 that info shows must come from the icon's directory and not from the
  // PNG.
  std::vector<uint8_t> png = qmbtest::MixedBytes(60000, 8);
  std::copy_n("\x89PNG\r\n\x1A\n", 8, png.begin());
  const std::string icon = dir_.File("app.ico");
  ASSERT_TRUE(WriteBytes(icon, IconFile({{16, bitmap}, {256, png}})));
  const std::string out = dir_.File("icon.exe");
  std::vector<std::string> args = BuildArgs(out);
  args.insert(args.end(), {"--icon", icon, "--product-name", "With an icon"});
  RunResult r = Qmbpack(args);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0, Qmbpack({"verify", out}).status);
  // The line breaks on both sides make this a comparison of the whole line, so a leftover icon of
  // the launcher would be noticed.
  EXPECT_TRUE(Contains(Qmbpack({"info", out}).out, "\nicons: 16x16 32-bit, 256x256 32-bit\n"));
  EXPECT_TRUE(Contains(Qmbpack({"info", "--json", out}).out,
                       "\"width\": 256,\n      \"height\": 256,\n      \"bit_count\": 32"));
  EXPECT_TRUE(Contains(Qmbpack({"info", launcher_}).out, "\nicons: none\n"));

  const std::vector<uint8_t> file = ReadBytes(out);
  std::vector<pack::IconImage> group;
  ASSERT_EQ("", pack::ReadIconGroup(file, &group));
  ASSERT_EQ(2u, group.size());
  EXPECT_EQ(16u, group[0].width);
  EXPECT_EQ(256u, group[1].height);
  EXPECT_EQ(32u, group[1].bit_count);
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(file, &image));
  std::vector<pack::PeResource> resources;
  ASSERT_EQ("", pack::ReadResources(file, image, &resources));
  // The images carry the ids 1 and 2 in the order of the icon file, and their bytes must be stored
  // unchanged. data_offset is used as an offset into the file, not as an address in memory.
  for (const auto& [id, data] :
       {std::pair<uint32_t, const std::vector<uint8_t>*>{1, &bitmap}, {2, &png}}) {
    const pack::PeResource* found = qmbtest::FindPeResource(resources, pack::kRtIcon, id, 0);
    ASSERT_NE(nullptr, found) << id;
    EXPECT_TRUE(std::equal(data->begin(), data->end(), file.begin() + found->data_offset)) << id;
  }
  // The version resource moved with the rest and still takes its values; .reloc keeps its bytes.
  std::u16string text;
  ASSERT_EQ("", pack::ReadVersionString(file, u"000004b0", u"ProductName", &text));
  EXPECT_EQ(u"With an icon", text);
  pack::PeImage before;
  const std::vector<uint8_t> launcher = ReadBytes(launcher_);
  ASSERT_EQ("", pack::ParsePe(launcher, &before));
  const pack::PeSection* old_reloc = Section(before, ".reloc");
  const pack::PeSection* new_reloc = Section(image, ".reloc");
  ASSERT_TRUE(old_reloc != nullptr && new_reloc != nullptr);
  // The greater address shows that the resource section really outgrew its place. Without this
  // check a launcher with plenty of room would pass and the moving of .reloc would go untested.
  EXPECT_GT(new_reloc->virtual_address, old_reloc->virtual_address);
  EXPECT_TRUE(
      std::equal(launcher.begin() + old_reloc->pointer_to_raw_data,
                 launcher.begin() + old_reloc->pointer_to_raw_data + old_reloc->size_of_raw_data,
                 file.begin() + new_reloc->pointer_to_raw_data));

  // A malformed icon file is refused with one line, before anything is written.
  std::vector<uint8_t> no_images = {0, 0, 1, 0, 0, 0};
  // The length field of the first entry, at 6 + 8, is set to 1 MiB, while the whole file has 6 +
  // 16 + 1128 = 1150 bytes. Trusting that field would mean reading beyond the end.
  std::vector<uint8_t> beyond = IconFile({{16, bitmap}});
  Put32(&beyond, 6 + 8, 1u << 20);
  // The directory is in order here and the 64 bytes lie inside the file. Just their start fits
  // neither a bitmap header nor the PNG signature, so the check of the contents itself is reached.
  std::vector<uint8_t> neither = IconFile({{16, std::vector<uint8_t>(64, 'x')}});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"a text", Bytes("not an icon"), "bad.ico\": not an icon file (no icon header)"},
      {"no images", no_images, "bad.ico\": an icon file without images"},
      {"an image beyond the end", beyond, "bad.ico\": image 1 lies beyond the end of the file"},
      {"neither bitmap nor PNG", neither, "bad.ico\": image 1 is neither a bitmap nor a PNG image"},
  };
  // The same two names are used for each row, so bad.exe missing after one row is also the
  // starting point of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteBytes(dir_.File("bad.ico"), c.bytes));
    std::vector<std::string> bad = BuildArgs(dir_.File("bad.exe"));
    bad.insert(bad.end(), {"--icon", dir_.File("bad.ico")});
    r = Qmbpack(bad);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(fs::exists(dir_.File("bad.exe")));
  }
}

// Compares the length of the engine's container between presets. The length stands in for the
// compressed data: it must stay the same while the engine's preset does, and change when that
// preset is lowered to 0.
TEST_P(Build, TheEngineHasALevelOfItsOwn) {
  // An engine with data behind its sections, so that the presets differ in what they make of it.
  std::vector<uint8_t> engine = qmbtest::MakeEngine();
  const std::vector<uint8_t> overlay = qmbtest::MixedBytes(200000, 6);
  engine.insert(engine.end(), overlay.begin(), overlay.end());
  ASSERT_TRUE(WriteBytes(engine_, engine));
  // Returns the text of the first "container_length" in the summary up to the comma, and the
  // comparisons below take that as the engine's. Without such a field the result is an empty
  // string each time; the equal checks would then pass, and the final unequal check is what fails.
  auto engine_length = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = BuildArgs(dir_.File("levels.exe"));
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--json");
    const RunResult r = Qmbpack(args);
    EXPECT_EQ(0, r.status) << r.err;
    const size_t at = r.out.find("\"container_length\": ");
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find(',', at) - at);
  };
  const std::string by_default = engine_length({});
  EXPECT_EQ(by_default, engine_length({"--level", "0"})) << "--level is the payload's alone";
  EXPECT_EQ(by_default, engine_length({"--engine-level", "9"})) << "9 is the default";
  EXPECT_NE(by_default, engine_length({"--engine-level", "0"}));
}

// ---- response files -----------------------------------------------------------------------------

TEST_P(Build, ResponseFilesAreBoundedAndTrimmed) {
  auto put = [](const std::string& path, const std::string& text) {
    ASSERT_TRUE(WriteBytes(path, Bytes(text)));
  };
  // A byte-order mark, line ends of either system and blanks at the ends of lines.
  put(dir_.File("good.txt"),
      "\xEF\xBB\xBF# options\r\n--product-name Demo Product  \r\n  --level 1\t\n");
  // The file is one comment of 16,777,217 characters, so nothing in it would be carried out. It is
  // refused for its size alone, before its meaning counts.
  put(dir_.File("large.txt"), std::string((16u << 20) + 1, '#'));
  // The second line has 15 characters of option and blank and 65,536 of value, 65,551 in all,
  // which is over the bound. A valid first line checks that the message counts lines from 1.
  put(dir_.File("long-line.txt"), "--level 1\n--product-name " + std::string(65536, 'x') + "\n");
  if (!OnWine()) {
    ASSERT_EQ(0, mkfifo(dir_.File("pipe.txt").c_str(), 0600));
  }
  struct Case {
    const char* file;
    int status;
    // What is looked for depends on the status: the product name read back from the finished file
    // proves that the mark, the line ends and the blanks were stripped, and the other rows name
    // their refusal.
    std::string shows;        // on standard error, or in info --json of the result
    bool posix_only = false;  // FIFOs are a POSIX matter
  };
  const Case cases[] = {
      {"good.txt", 0, "\"ProductName\": \"Demo Product\","},
      {"large.txt", 1,
       "large.txt\": a response file of 16.0 MiB, more than the 16 MiB one may hold"},
      {"long-line.txt", 1,
       "long-line.txt\": line 2 is longer than 65536 bytes, the most a line of a response file "
       "may hold"},
      {"pipe.txt", 1, "pipe.txt\": not a regular file (a response file)", true},
  };
  for (const Case& c : cases) {
    if (c.posix_only && OnWine()) continue;
    SCOPED_TRACE(c.file);
    const std::string out = dir_.File("response.exe");
    std::vector<std::string> args = BuildArgs(out);
    args.push_back("@" + dir_.File(c.file));
    const RunResult r = Qmbpack(args);
    EXPECT_EQ(c.status, r.status) << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(Contains(Qmbpack({"info", "--json", out}).out, c.shows));
    } else {
      EXPECT_EQ(1u, Lines(r.err)) << r.err;
      EXPECT_TRUE(Contains(r.err, c.shows)) << r.err;
    }
    // Removing the output keeps a later row from finding the file of an earlier one. For the
    // refused rows there is nothing to remove, and fs::remove then just returns false.
    fs::remove(out);
  }
}

// ---- inputs and outputs the system makes hard
// ----------------------------------------------------

TEST_P(Build, PathsDeeperThan260CharactersWork) {
  // Every input and output deep in a tree: absolute, and --folder also relative to the current
  // folder.
  std::string deep = dir_.path();
  // Four folders of 60 letters and one of 20 add 4 * 61 + 21 = 265 characters, which passes 260
  // whatever the temporary folder is called. Each single name stays far below the usual limit of
  // 255.
  for (char part : {'d', 'e', 'f', 'g'}) deep += "/" + std::string(60, part);
  deep += "/" + std::string(20, 'h');
  ASSERT_GT(deep.size(), 260u);
  fs::create_directories(deep + "/payload/sub");
  fs::copy_file(launcher_, deep + "/loader.exe");
  fs::copy_file(engine_, deep + "/QMB.DLL");
  ASSERT_TRUE(WriteBytes(deep + "/licence.txt", Bytes("deep licence")));
  ASSERT_TRUE(WriteBytes(deep + "/payload/a.txt", Bytes("a")));
  ASSERT_TRUE(WriteBytes(deep + "/payload/sub/b.txt", Bytes("b")));
  // A relative path is a case of its own on Windows, where the forms that lift the length limit
  // must be absolute. This one is longer than 260 characters too, as the next line makes sure.
  const std::string relative = fs::relative(deep + "/payload").string();
  ASSERT_GT(relative.size(), 260u);
  // The second round writes over the first round's output, which is accepted because that file is
  // a setup executable.
  for (const std::string& folder : {deep + "/payload", relative}) {
    SCOPED_TRACE(folder);
    const std::string out = deep + "/setup.exe";
    RunResult r =
        Qmbpack({"build", "--launcher", deep + "/loader.exe", "--engine", deep + "/QMB.DLL", "-o",
                 out, "--folder", folder, "--entry", "fixed:1=" + deep + "/licence.txt", "--id-map",
                 deep + "/ids.txt", "--payload-dictionary", "1MiB"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    // Three names: the two files of the folder and the licence given by --entry. The container
    // counts 4 entries, since the manifest is added and has no line in the map.
    EXPECT_EQ(3u, qmbtest::ReadIdMapFile(deep + "/ids.txt").size());
    r = Qmbpack({"verify", out});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Contains(r.out, "payload container 4 entries (3 files")) << r.out;
  }
}

// The test has to act between two moments of a running build, so it starts the tool itself with
// fork and execv, waits for a sign that the sizes are known, and then swaps the file.
TEST_P(Build, APayloadFileThatBecomesAFifoIsRefusedAtOnce) {
  // The files are sized first and read later: one that a FIFO replaces meanwhile is refused when
  // it is opened, never waited on.
  if (OnWine()) GTEST_SKIP() << "FIFOs are a POSIX matter";
  const std::string folder = dir_.File("swap");
  fs::create_directories(folder);
  // 24 MiB in a file that sorts before z.txt give the test time for the swap: while a-big.bin is
  // being compressed, z.txt has been sized but not yet opened.
  ASSERT_TRUE(WriteBytes(folder + "/a-big.bin", qmbtest::MixedBytes(24u << 20, 4)));
  ASSERT_TRUE(WriteBytes(folder + "/z.txt", Bytes("z")));
  std::vector<std::string> args = {QMBPACK_BIN, "build", "--launcher", launcher_,
                                   "--engine",  engine_, "-o",         dir_.File("swap.exe"),
                                   "--folder",  folder,  "--level",    "6"};
  // Standard error of the child goes through this pipe, so the message can be checked after the
  // build has ended.
  int err_pipe[2];
  ASSERT_EQ(0, pipe(err_pipe));
  const pid_t child = fork();
  if (child == 0) {
    // Input and output of the child are tied to the null device, which keeps the build's summary
    // out of the test's own output.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err_pipe[1], 2);
    std::vector<char*> argv;
    // execv takes an array that ends in a null pointer. The pointers lead into args, which the
    // child holds as its own copy after the fork.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached just when execv fails. _exit leaves at once, so the child does not run the exit
    // handlers or flush the buffers it inherited from the test program.
    _exit(127);
  }
  // The parent must give up its copy of the writing end. While one stays open, the loop that reads
  // the messages would never see the end of the pipe.
  close(err_pipe[1]);
  ASSERT_GT(child, 0);
  // Once the output's temporary file exists the sizes are taken; then the file becomes a FIFO.
  bool started = false;
  // Waits at most 1200 times 10 ms, which is 12 seconds. The short step matters here, because the
  // swap has to happen while the first file is still being compressed.
  for (int i = 0; i < 1200 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    started = !TemporaryFiles(dir_.path()).empty();
  }
  ASSERT_TRUE(started);
  // The name is removed and made anew as a FIFO without a writer. A build that opened it in the
  // ordinary way would now wait without end.
  ASSERT_EQ(0, unlink((folder + "/z.txt").c_str()));
  ASSERT_EQ(0, mkfifo((folder + "/z.txt").c_str(), 0600));
  std::string err;
  char buffer[4096];
  // Reads until the child has closed its end, which happens when it exits. Reading comes before
  // waitpid so that a child with much to say cannot block on a full pipe while the parent waits
  // for it.
  for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << err;
  EXPECT_EQ(1u, Lines(err)) << err;
  EXPECT_TRUE(Contains(err, "z.txt\": not a regular file")) << err;
  EXPECT_FALSE(fs::exists(dir_.File("swap.exe")));
  // The output was already being written when the file was refused, so this shows that the
  // unfinished temporary file is removed on the way out.
  EXPECT_TRUE(TemporaryFiles(dir_.path()).empty());
}

// Lets the build run out of space for real. The inputs stay on the ordinary disk and just the
// output goes to the small file system, so writing is the step that fails.
TEST_P(Build, AFullDiskIsNamedAndLeavesNoFile) {
  // A file system of 256 KiB in a mount namespace of the test's own: root only, host only.
  if (OnWine()) GTEST_SKIP() << "the mount namespace is the host binary's";
  // Creating the namespace is tried with a harmless command first, since a container may forbid it
  // even to root. The case is then skipped and not failed.
  if (geteuid() != 0 || qmbtest::Run({"unshare", "-m", "true"}).status != 0)
    GTEST_SKIP() << "needs root and unshare(1) for a small file system";
  const std::string small = dir_.File("small");
  fs::create_directories(small);
  // The mount is made inside the namespace and disappears with it when the shell ends, so nothing
  // has to be unmounted afterwards.
  std::string command =
      "mount -t tmpfs -o size=256k tmpfs '" + small + "' && '" + QMBPACK_BIN + "'";
  for (const std::string& a : BuildArgs(small + "/setup.exe")) command += " '" + a + "'";
  // The status of the build is kept before ls overwrites it. "ls -A" also lists names that begin
  // with a dot, and the listing has to be made in here because the small file system cannot be
  // seen from outside the namespace.
  command += "; status=$?; ls -A '" + small + "'; exit $status";
  const RunResult r = qmbtest::Run({"unshare", "-m", "sh", "-c", command});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_TRUE(Contains(
      r.err, "qmbpack: \"" + small + "/setup.exe\": write failed: No space left on device"))
      << r.err;
  // Standard output carries the summary of a build as well as the listing, so an empty text shows
  // both that no success was reported and that no file was left.
  EXPECT_EQ("", r.out) << "left in the small file system";
}

TEST_P(Build, AnInterruptedBuildLeavesNoFile) {
  // Enough data that the build is still compressing when the interruption comes.
  ASSERT_TRUE(WriteBytes(payload_ + "/big.bin", qmbtest::MixedBytes(48u << 20, 11)));
  // The command is put together by hand and not run through Qmbpack, because the test needs the
  // process id of a build that is still running.
  std::vector<std::string> args = qmbtest::QmbpackCommand();
  const std::vector<std::string> build = BuildArgs(dir_.File("setup.exe"), true);
  args.insert(args.end(), build.begin(), build.end());
  const auto env = qmbtest::QmbpackEnvironment();
  struct Case {
    const char* what;
    bool ignored;  // SIGINT ignored when qmbpack starts (nohup, a background job): POSIX only
  };
  // The second case follows the custom for programs started with SIGINT ignored: they leave it so.
  // The same signal that ends the first build must not disturb this one.
  for (const Case& c :
       {Case{"interrupted", false}, Case{"SIGINT ignored at start stays ignored", true}}) {
    if (c.ignored && OnWine()) continue;
    SCOPED_TRACE(c.what);
    // A finished file from an earlier round would make the checks for a missing output fail, or
    // let the ignored case verify the wrong file.
    fs::remove(dir_.File("setup.exe"));
    const pid_t child = qmbtest::StartChild(args, env, c.ignored);
    ASSERT_GT(child, 0);
    // Wait until the temporary file exists, then interrupt: SIGINT on Linux; under Wine the same
    // signal reaches qmbpack.exe as a Ctrl-C console control event.
    bool started = false;
    // Waits at most 1200 times 50 ms, which is 60 seconds. An interruption before the temporary
    // file exists would prove nothing about its removal.
    for (int i = 0; i < 1200 && !started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      started = !qmbtest::TemporaryFiles(dir_.path()).empty();
    }
    // An EXPECT and not an ASSERT: leaving the test at this point would skip the signal and the
    // waitpid below, and the child would go on running.
    EXPECT_TRUE(started);
    if (OnWine()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The build must run to its end as if nothing had happened, and verify shows that the file it
    // wrote is complete.
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(0, Qmbpack({"verify", dir_.File("setup.exe")}).status);
    } else if (OnWine()) {
      // Ctrl-C ends qmbpack.exe with STATUS_CONTROL_C_EXIT (0xC000013A), whose low byte becomes
      // the exit status.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x3A) << status;
      EXPECT_FALSE(fs::exists(dir_.File("setup.exe")));
      // The file was deleted while still open; it goes when the ended process's handle is closed.
      for (int i = 0; i < 40 && !qmbtest::TemporaryFiles(dir_.path()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } else {
      // The process must end by the signal itself and not by an exit status of its own choosing. A
      // calling shell can then tell an interruption from a failed build.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
      EXPECT_FALSE(fs::exists(dir_.File("setup.exe")));
    }
    EXPECT_TRUE(qmbtest::TemporaryFiles(dir_.path()).empty());
  }
}

// Compares what is shown with and without a terminal, and under each of the flags that change it.
// On a terminal the progress line, the closing summary and the list of files are judged one by
// one.
TEST_P(Build, ProgressOnlyOnATerminal) {
  // 4 MiB of payload keep the build busy long enough for progress with a rate and a remaining time
  // to appear.
  ASSERT_TRUE(WriteBytes(payload_ + "/big.bin", qmbtest::MixedBytes(4u << 20, 5)));
  // Without a terminal: nothing on standard error, for a pipe and for the null device alike.
  const RunResult quiet = Qmbpack(BuildArgs(dir_.File("quiet.exe")));
  ASSERT_EQ(0, quiet.status);
  EXPECT_EQ("", quiet.err);
  std::string to_null;
  // Each argument is put in single quotes for the shell, as the paths are passed through "sh -c"
  // here and not as a ready list.
  for (const std::string& a : qmbtest::QmbpackCommand()) to_null += "'" + a + "' ";
  for (const std::string& a : BuildArgs(dir_.File("null.exe"))) to_null += " '" + a + "'";
  EXPECT_EQ(
      0,
      qmbtest::Run({"sh", "-c", to_null + " 2>/dev/null"}, qmbtest::QmbpackEnvironment()).status);

  // A terminal is a Linux matter: Wine's console on a terminal is not what a Windows user has.
  if (OnWine()) return;
  struct Case {
    const char* flag;
    // What the terminal must show: the moving progress line, the closing summary, and one line for
    // each packed file.
    bool progress, summary, each_file;
  };
  // --verbose turns the progress line off as well, since the lines for the files take its place;
  // the summary stays. --quiet leaves none of the three.
  const Case cases[] = {
      {"", true, true, false}, {"--quiet", false, false, false}, {"--verbose", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    std::string command = QMBPACK_BIN;
    for (const std::string& a : BuildArgs(dir_.File("tty.exe"))) command += " '" + a + "'";
    command += std::string(" ") + c.flag;
    // script(1) gives the command a terminal; what the terminal showed comes out on its output.
    const RunResult r = qmbtest::Run({"script", "-qec", command, "/dev/null"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    // Three parts of the progress line are looked for: its label, the rate and the remaining time.
    // Each must be there in the default case and absent under both flags.
    EXPECT_EQ(c.progress, Contains(r.out, "payload: ")) << r.out;
    EXPECT_EQ(c.progress, Contains(r.out, "/s, ")) << r.out;
    EXPECT_EQ(c.progress, Contains(r.out, " left")) << r.out;
    EXPECT_EQ(c.summary, Contains(r.out, "tty.exe: ")) << r.out;
    // The map written by this very build gives the names. A file of the folder is listed by its
    // path below the folder, so payload_ and one slash are cut off, while the license appears with
    // the path given to --entry.
    for (const auto& [id, path] : IdMap()) {
      const std::string line =
          id + " " + (path == license_ ? license_ : path.substr(payload_.size() + 1)) + "\r\n";
      // The expected line ends in CR LF because the terminal puts a CR before each line feed.
      // Including the line end also keeps a name from matching the start of a longer one.
      EXPECT_EQ(c.each_file, Contains(r.out, line)) << line << r.out;
    }
  }
}

}  // namespace
