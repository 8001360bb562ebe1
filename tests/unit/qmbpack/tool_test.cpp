// qmbpack as a user runs it: each command's main path and its refusals, the defaults of a built
// setup executable read back with the launcher's own reader, the round trip build -> info ->
// verify -> extract, damage that verify must name, the appended block and the Arguments value
// changed and changed back, signed files, non-ASCII names and blanks, an interrupted build, and
// progress only on a terminal. Hostile files: texts that would steer a terminal or break JSON, a
// payload of very many entries (memory stays flat), a version resource of very many strings, an
// exception that escapes. Every case runs twice from the same table: against the host qmbpack
// (suffix /host) and against the Windows build's qmbpack.exe under Wine (/wine, skipped without a
// Windows build); where the two differ by nature, the case says so.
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
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "cmdline/appended_args.h"
#include "container/extract.h"
#include "container/reader.h"
#include "pack/appended_args.h"
#include "pack/container_writer.h"
#include "pack/guid.h"
#include "pack/le_bytes.h"
#include "pack/pe_checksum.h"
#include "pack/pe_image.h"
#include "pack/setup_build.h"
#include "pack/version_resource.h"
#include "support/temp_dir.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/json.h"
#include "tools/qmbpack/text.h"
#include "unit/qmbpack/fixture.h"

namespace {

namespace fs = std::filesystem;
namespace pack = qmb::pack;
using qmb::pack::Put32;
using qmbpack_test::Qmbpack;
using qmbpack_test::ReadFile;
using qmbpack_test::RunResult;
using qmbpack_test::WriteFile;

// Nearly every build passes this id explicitly, so the marks derived from it are the same from run
// to run. The braces and capital hex digits are the form in which the PackageCode version string
// and `info` are expected to show it again.
constexpr char kPackageId[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// Takes the string's own length, so NUL bytes and bytes that are not UTF-8 pass through unchanged.
// Text() below is the way back.
std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Counts newline characters. Text behind the last newline is not counted, so an expectation of one
// line also requires that the message ends with a newline.
size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An empty `part` is found in any text, so a table row with an empty message would check nothing
// here.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The same PE file with its headers moved 0x1000 bytes further in (behind the DOS header), so
// that its section table lies beyond the first 0x1000 bytes, where the launcher never looks.
std::vector<uint8_t> HeadersMovedPastTheFirstPage(const std::vector<uint8_t>& pe) {
  // The offsets come from the file as it stands. They are used to edit the copy before the gap is
  // inserted, because afterwards each field would sit 0x1000 bytes further on than `image` says.
  pack::PeImage image;
  EXPECT_EQ("", pack::ParsePe(pe, &image));
  constexpr uint32_t kShift = 0x1000;
  // Adds to a little-endian field in place. Reading and writing by bytes means that the field need
  // not be aligned.
  auto add32 = [](std::vector<uint8_t>* b, size_t at, uint32_t add) {
    const uint32_t v = ReadLe32(b->data() + at) + add;
    WriteLe32(b->data() + at, v);
  };
  // For the fixture's launcher, whose PE header starts at 0x80, the field at 0x3C becomes 0x1080.
  // Its section table moves from 0x80 + 24 + 0xE0 = 0x178 to 0x1178. The stored PE checksum no
  // longer fits afterwards, so a caller that needs a valid one must update it.
  std::vector<uint8_t> out = pe;
  add32(&out, 0x3C, kShift);
  add32(&out, image.optional_offset + 60, kShift);  // SizeOfHeaders
  for (const pack::PeSection& s : image.sections) {
    // A raw data pointer of 0 means that the section has no bytes in the file. Adding the shift
    // would make it point at bytes that are not its own.
    if (s.pointer_to_raw_data != 0) add32(&out, s.header_offset + 20, kShift);
  }
  // This has to come last, since it moves what lies behind the 0x40-byte DOS header. The section
  // data moves by the same 0x1000 bytes that were added to the pointers above, so the two agree
  // again.
  out.insert(out.begin() + 0x40, kShift, 0);
  return out;
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The id map's names by id, its escapes undone.
std::map<std::string, std::string> ReadIdMapFile(const std::string& path) {
  // Each line is an id, a tab and an escaped name. Real tabs and newlines can be used as
  // separators here because inside a name they are written as escapes. Should an id occur twice,
  // the later line replaces the earlier one.
  std::map<std::string, std::string> map;
  std::istringstream in(Text(ReadFile(path)));
  std::string id, escaped;
  while (std::getline(in, id, '\t') && std::getline(in, escaped)) {
    std::string name;
    for (size_t i = 0; i < escaped.size(); ++i) {
      // A backslash at the very end of the line has nothing to escape and is kept as it is. This
      // test also keeps the read of the following character inside the string.
      if (escaped[i] != '\\' || i + 1 == escaped.size()) {
        name.push_back(escaped[i]);
        continue;
      }
      const char c = escaped[++i];
      // An escape other than t, n or r gives the character itself, which is how a doubled
      // backslash becomes one. For example, back\\slash.txt in the map file becomes
      // back\slash.txt.
      name.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c);
    }
    map[id] = name;
  }
  return map;
}

// Whether `text` is one JSON document, by Python's parser.
bool ValidJson(const std::string& text, const std::string& scratch) {
  // The stream is a temporary that is destroyed at the end of this statement. The file is
  // therefore flushed and closed before Python opens it.
  std::ofstream(scratch, std::ios::binary) << text;
  // json.load raises an exception on malformed JSON, on text behind the document and on bytes that
  // are not UTF-8. Python then exits with a status other than 0.
  return qmbpack_test::Run({"python3", "-c",
                            "import json,sys; json.load(open(sys.argv[1], encoding='utf-8'))",
                            scratch})
             .status == 0;
}

// What the reader finds in the container at `offset` of `path`.
struct ReadBack {
  // What ReaderOpen returned, with 0 for success. After any other value the header stays zeroed
  // and the entry list empty, so tests look at this first.
  DWORD open = 0;
  ContainerHeader header{};
  std::vector<EntryHeader> entries;
};
// Walks a container with the launcher's own reader instead of the tool's code, so the tool cannot
// confirm its own mistakes. The header is copied out before the reader is destroyed, and the
// result does not depend on the reader's lifetime.
ReadBack ReadContainer(const std::string& path, uint32_t offset) {
  ReadBack r;
  ContainerReader* reader = ReaderCreate();
  const std::u16string wide = qmbtest::WideFromUtf8(path);
  r.open = ReaderOpen(reader, wide.c_str(), offset);
  if (r.open == 0) {
    r.header = reader->Header;
    EntryHeader h;
    // An entry counts only once its data has been skipped too, which also brings the reader to the
    // next entry header. The loop ends at the first result that is not 0, whether that is the end
    // of the container or an error. Callers therefore compare the number of entries with what they
    // expect.
    while (ReaderReadEntryHeader(reader, &h) == 0 && ReaderSkipEntry(reader, &h) == 0)
      r.entries.push_back(h);
  }
  ReaderDestroy(reader);
  return r;
}

// The pointer leads into `image.sections`. It is valid only while that image lives and is not
// parsed into again, and it is null when there is no section of that name.
const pack::PeSection* Section(const pack::PeImage& image, const std::string& name) {
  for (const pack::PeSection& s : image.sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Gives each test a fresh folder with a launcher, an engine, a licence file and a small payload
// tree. The parameter chooses which binary Qmbpack() runs. BuildArgs, Built and IdMap work on
// these same files, so a test may change an input first and then build from it.
class Tool : public ::testing::TestWithParam<qmbpack_test::Binary> {
 protected:
  void SetUp() override {
    // The choice of binary is state outside the fixture, which is why TearDown sets it back. It
    // has to be made before anything in the test runs the tool.
    qmbpack_test::UseBinary(GetParam());
    // A skip in SetUp leaves out the test body, but TearDown still runs, so the host binary is
    // selected again afterwards.
    if (OnWine() && !qmbpack_test::WineBinaryAvailable()) {
      GTEST_SKIP() << "no Windows build with qmbpack.exe: configure the host build with "
                      "-DQMB_WINDOWS_DIR=<folder>";
    }
    launcher_ = dir_.File("loader.exe");
    engine_ = dir_.File("QMB.DLL");
    license_ = dir_.File("license.txt");
    payload_ = dir_.File("payload");
    ASSERT_TRUE(WriteFile(launcher_, qmbpack_test::MakeLauncher()));
    ASSERT_TRUE(WriteFile(engine_, qmbpack_test::MakeEngine()));
    ASSERT_TRUE(WriteFile(license_, Bytes("Licence: use it well.\n")));
    fs::create_directories(payload_ + "/bin");
    fs::create_directories(payload_ + "/data");
    ASSERT_TRUE(WriteFile(payload_ + "/a.txt", Bytes("hello\n")));
    // An entry without data is a case of its own in the container and must come back as an empty
    // file.
    ASSERT_TRUE(WriteFile(payload_ + "/empty.dat", {}));
    ASSERT_TRUE(
        WriteFile(payload_ + "/bin/tool.dll",
                  qmbpack_test::MakeVersioned(0x0002000100000007ull, 0x0002000000000000ull)));
    ASSERT_TRUE(WriteFile(payload_ + "/data/mixed.bin", qmbpack_test::MixedBytes(300000, 3)));
    // Pseudo-random bytes that do not compress: the setup executable exceeds 64 KiB.
    std::vector<uint8_t> noise(80000);
    // A fixed seed gives the same bytes in each run. Bits 23 to 30 are taken because the low bits
    // of such a generator repeat after a short period and would compress. With 80,000 bytes of
    // this, the file is above the 65,536 bytes below which `args --set` refuses to append a block.
    uint32_t x = 99;
    for (uint8_t& b : noise) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 23);
    }
    ASSERT_TRUE(WriteFile(payload_ + "/data/noise.bin", noise));
    // The first value is the access time, the second the modification time. The second is the one
    // tests look for later, as the engine entry's last-write time, as 2022-04-15T05:20:00Z in JSON
    // and as the time of the extracted file.
    const timespec times[2] = {{1600000000, 0}, {1650000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, engine_.c_str(), times, 0));
  }

  // The build command line with small dictionaries unless `defaults`.
  std::vector<std::string> BuildArgs(const std::string& output, bool defaults = false) const {
    // A complete command that works as it stands, to which tests append options or in which they
    // replace values. It names the id map ids.txt in each case, so IdMap() describes whichever of
    // these builds ran last. The entry fixed:1 gets the id FFFFFFFFFFFF0001.
    std::vector<std::string> args = {"build",
                                     "--launcher",
                                     launcher_,
                                     "--engine",
                                     engine_,
                                     "-o",
                                     output,
                                     "--folder",
                                     payload_,
                                     "--entry",
                                     "fixed:1=" + license_,
                                     "--package-id",
                                     kPackageId,
                                     "--id-map",
                                     dir_.File("ids.txt")};
    if (!defaults) {
      // Without these the tool announces 64 MiB for the engine and 16 MiB for the payload, as the
      // layout test checks. The smaller sizes suit tests to which the dictionary does not matter.
      args.insert(args.end(), {"--engine-dictionary", "1MiB", "--payload-dictionary", "1MiB"});
    }
    return args;
  }

  // A failed build is reported but does not stop the caller, which then gets the path of a file
  // that does not exist. The id map is written anew with each call.
  std::string Built(const std::string& name = "setup.exe") {
    const std::string out = dir_.File(name);
    const RunResult r = Qmbpack(BuildArgs(out));
    EXPECT_EQ(0, r.status) << r.err;
    return out;
  }

  // The payload's files by id, from the id map.
  std::map<std::string, std::string> IdMap() const {
    // Leads from an id to the full path of the original file, so that contents can be compared.
    // Escapes are not undone here, which is enough for the plain names that SetUp creates.
    // ReadIdMapFile handles the others.
    std::map<std::string, std::string> map;
    std::istringstream in(
        std::string(reinterpret_cast<const char*>(ReadFile(dir_.File("ids.txt")).data()),
                    ReadFile(dir_.File("ids.txt")).size()));
    std::string id, path;
    while (std::getline(in, id, '\t') && std::getline(in, path)) {
      // The licence was given with --entry and stands in the map under its full path as given. The
      // folder's files stand there by their path below the folder and need the payload folder put
      // in front.
      map[id] = path == license_ ? license_ : payload_ + "/" + path;
    }
    return map;
  }

  // Runs after skipped and failed tests as well, so the choice of the Wine binary cannot leak into
  // a test that comes later in the same process.
  void TearDown() override { qmbpack_test::UseBinary(qmbpack_test::Binary::kHost); }

  bool OnWine() const { return GetParam() == qmbpack_test::Binary::kWine; }

  qmbtest::TempDir dir_;
  std::string launcher_, engine_, license_, payload_;
};

INSTANTIATE_TEST_SUITE_P(Binaries, Tool,
                         ::testing::Values(qmbpack_test::Binary::kHost,
                                           qmbpack_test::Binary::kWine),
                         [](const ::testing::TestParamInfo<qmbpack_test::Binary>& which) {
                           return which.param == qmbpack_test::Binary::kHost ? "host" : "wine";
                         });

// ---- build: the defaults of the layout ----------------------------------------------------------

TEST_P(Tool, BuildFollowsTheLayoutOfASetupExecutable) {
  const std::string out = dir_.File("setup.exe");
  const RunResult r = Qmbpack(BuildArgs(out, true));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);  // quiet: standard error is no terminal here
  // The summary counts what was packed.
  uint64_t packed = 0;
  // The payload's sixth file, empty.dat, is left out because it adds nothing to the sum. It does
  // count as an entry in the summary below.
  for (const std::string& f : {license_, payload_ + "/a.txt", payload_ + "/bin/tool.dll",
                               payload_ + "/data/mixed.bin", payload_ + "/data/noise.bin"}) {
    packed += ReadFile(f).size();
  }
  char summary[64];
  std::snprintf(summary, sizeof summary, "6 entries of %.0f KiB\n",
                static_cast<double>(packed) / 1024);
  EXPECT_TRUE(Contains(r.out, summary)) << summary << r.out;
  const std::vector<uint8_t> file = ReadFile(out);
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(file, &image));
  EXPECT_EQ("", pack::VerifyPeChecksum(file));
  // The fixture's launcher brings three sections, so the two new ones are at index 3 and 4, with
  // the engine's before the payload's.
  ASSERT_EQ(5u, image.sections.size());
  const pack::PeSection& stub = image.sections[3];
  const pack::PeSection& arch = image.sections[4];
  EXPECT_EQ(".qmbstub", stub.name);
  EXPECT_EQ(".qmbarch", arch.name);
  // These are the PE flags for initialized data (0x40), discardable (0x02000000) and readable
  // (0x40000000). Neither the write nor the execute flag is set.
  EXPECT_EQ(0x42000040u, stub.characteristics);
  EXPECT_EQ(0x42000040u, arch.characteristics);
  // The last section ends exactly where the file ends. An appended argument block would start at
  // this point, so a plain build must leave nothing there.
  EXPECT_EQ(arch.pointer_to_raw_data + arch.size_of_raw_data, file.size());

  const ReadBack engine = ReadContainer(out, stub.pointer_to_raw_data);
  const ReadBack payload = ReadContainer(out, arch.pointer_to_raw_data);
  ASSERT_EQ(0u, engine.open);
  ASSERT_EQ(0u, payload.open);
  // From here on, fields are read at their fixed offsets in the container header, independently of
  // the reader's structures. The stamp is at 0, the length at 32, the package id at 48, the
  // CheckBlock at 64 and the dictionary size at 73.
  const uint8_t* e = file.data() + stub.pointer_to_raw_data;
  const uint8_t* p = file.data() + arch.pointer_to_raw_data;
  EXPECT_EQ(stub.virtual_size, ReadLe32(e + 32));  // VirtualSize = ContainerLength
  EXPECT_EQ(0x5D, e[72]);
  // 64 << 20 is 67,108,864 bytes, or 64 MiB. The field starts at an odd offset, so it is put
  // together from bytes and not read through a pointer to a 32-bit number.
  EXPECT_EQ(64u << 20, ReadLe32(e + 73));
  EXPECT_EQ(0x5D, p[72]);
  EXPECT_EQ(16u << 20, ReadLe32(p + 73));
  pack::Guid package{};
  ASSERT_EQ("", pack::ParseGuid(kPackageId, &package));
  // Both containers carry the same package id, while the stamp and the first CheckBlock word must
  // differ between them. The launcher's version resource holds the id a third time, as text.
  EXPECT_EQ(0, std::memcmp(e + 48, package.data(), 16));
  EXPECT_EQ(0, std::memcmp(p + 48, package.data(), 16));
  EXPECT_NE(0, std::memcmp(e, p, 16)) << "ContainerStamps differ";
  EXPECT_NE(ReadLe32(e + 64), ReadLe32(p + 64)) << "first CheckBlock words differ";
  std::u16string code;
  // The table name 000004b0 is language 0 followed by code page 0x4B0, which is 1200 or UTF-16.
  ASSERT_EQ("", pack::ReadVersionString(file, u"000004b0", u"PackageCode", &code));
  EXPECT_EQ(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", code);

  ASSERT_EQ(1u, engine.entries.size());
  const EntryHeader& eh = engine.entries[0];
  // The engine container holds exactly this one entry. Its time is the one SetUp gave the engine
  // file, so a build that stored the current time would be noticed.
  EXPECT_EQ(ENGINE_ENTRY_ID, ReadLe64(eh.EntryId));
  EXPECT_EQ(5u, ReadLe32(eh.Attributes));
  EXPECT_EQ(pack::FileTimeFromUnix(1650000000, 0), ReadLe64(eh.LastWriteTime));
  EXPECT_EQ(ReadFile(engine_).size(), ReadLe64(eh.DataSize));

  // The fixed-pattern entry first with attributes 5, the folder's files after it with 0; the
  // versioned file carries its versions.
  ASSERT_EQ(6u, payload.entries.size());
  // The --entry file comes first although --folder stands before --entry on the command line, so
  // the order in the container is not that of the options.
  EXPECT_EQ(0xFFFFFFFFFFFF0001ull, ReadLe64(payload.entries[0].EntryId));
  EXPECT_EQ(5u, ReadLe32(payload.entries[0].Attributes));
  const std::map<std::string, std::string> ids = IdMap();
  // Counts how often the versioned branch was taken. Without the check behind the loop, a payload
  // that lost tool.dll would pass, since the expectations in that branch would never run.
  int versioned = 0;
  for (size_t i = 1; i < payload.entries.size(); ++i) {
    const EntryHeader& h = payload.entries[i];
    EXPECT_EQ(0u, ReadLe32(h.Attributes)) << i;
    const std::string id = pack::FormatEntryId(ReadLe64(h.EntryId));
    // Each id in the container must also be in the map. The assertion ends the test here, because
    // at() below would throw for an unknown id.
    ASSERT_EQ(1u, ids.count(id)) << id;
    if (ids.at(id) == payload_ + "/bin/tool.dll") {
      ++versioned;
      EXPECT_EQ(0x0002000100000007ull, ReadLe64(h.FileVersion));
      EXPECT_EQ(0x0002000000000000ull, ReadLe64(h.ProductVersion));
    } else {
      EXPECT_EQ(0u, ReadLe64(h.FileVersion));
    }
  }
  EXPECT_EQ(1, versioned);
  EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());
}

// ---- the round trip -----------------------------------------------------------------------------

TEST_P(Tool, RoundTripGivesBackEveryFileByteForByte) {
  // One built file serves the whole first half of this test. `verify`, `info`, `list` and
  // `extract` only read it, so the order of these calls does not matter.
  const std::string out = Built();
  RunResult r = Qmbpack({"verify", out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(
      r.out, "verified: engine container 1 entry, payload container 6 entries, PE checksum valid"))
      << r.out;

  r = Qmbpack({"info", out});
  EXPECT_EQ(0, r.status) << r.err;
  for (const char* part :
       {"PE checksum: stored", "(valid)", "signed: no", ".qmbstub", ".qmbarch", "CheckBlock",
        "dictionary 1.00 MiB", "entries: 6", "FFFFFFFFFFFF0001", "(= ContainerLength)",
        "PackageCode", kPackageId, "appended argument block: none", "2.1.0.7"}) {
    EXPECT_TRUE(Contains(r.out, part)) << part;
  }
  r = Qmbpack({"info", "--json", out});
  EXPECT_EQ(0, r.status) << r.err;
  for (const char* part : {"\"valid\": true", "\"signed\": false", "\"section\": \".qmbarch\"",
                           "\"id\": \"FFFFFFFFFFFF000F\"", "\"dictionary_size\": 1048576",
                           "\"stream_problem\": null", "\"appended_arguments\": null",
                           "\"PackageCode\": \"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\""}) {
    EXPECT_TRUE(Contains(r.out, part)) << part;
  }
  // The last character is the newline, so the one before it must be the brace that closes the
  // document.
  EXPECT_EQ('}', r.out[r.out.size() - 2]);
  EXPECT_TRUE(ValidJson(r.out, dir_.File("info.json")));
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
  // Neither `out` nor `new` exists yet, so the command has to create both levels. Without an id
  // map each file is named after its id, with .bin behind it.
  r = Qmbpack({"extract", out, "--all", "-d", folder});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(6u, Lines(r.out));
  const std::map<std::string, std::string> ids = IdMap();
  // Makes sure that the loop below compares six files. With an empty map it would pass without
  // comparing anything.
  ASSERT_EQ(6u, ids.size());
  for (const auto& [id, original] : ids) {
    EXPECT_EQ(ReadFile(original), ReadFile(folder + "/" + id + ".bin")) << original;
  }
  // The same container with names. Subfolders such as bin and data have to be created under the
  // target folder on the way.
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
  // The number from SetUp again, having gone from the file's time into the entry and back to a
  // file. An extraction that left the current time would show here.
  EXPECT_EQ(1650000000, st.st_mtime);  // the entry's last-write time
  EXPECT_TRUE(qmbpack_test::TemporaryFiles(folder).empty());
  EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());

  // Folders as written: links, things that are no files, exclusions, names that need escapes and
  // outputs inside the folder; each built, its id map read back and extracted by name.
  struct Folder {
    const char* what;
    std::function<void(const std::string& root)> make;
    std::vector<std::string> extra;  // more build arguments; "@" puts them in a response file
    std::map<std::string, std::string> files;  // name below the folder -> contents packed
    std::vector<std::string> warnings;         // one line each on standard error
    // POSIX names and file kinds: Wine follows a link as the file it leads to, has no FIFOs, and
    // Windows names hold no newline, tab or backslash and are UTF-16.
    bool posix_only = false;
  };
  // Creates the parent folders too, so a row can name a/b/c.txt directly. The assertion inside
  // leaves only this lambda. The test then goes on, but it is marked as failed.
  auto put = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(WriteFile(path, Bytes(text)));
  };
  // The same path for each row, known before the table is built, because one row needs it for
  // outputs that lie inside the folder.
  const std::string tree = dir_.File("walk");
  const Folder folders[] = {
      {"links to files, inside and outside",
       [&](const std::string& root) {
         // The first link is relative and resolved against its own folder, the second is absolute
         // and leads outside. Both are packed as files with the contents of their targets, so
         // real.txt and same.txt become two entries with equal data.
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
         // `gone` does not exist and `loop` leads to itself. The FIFO has to be recognised by its
         // kind without opening it, since opening one for reading waits until somebody opens it
         // for writing. The file behind dirlink must be packed once, under sub/.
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
      {"names with a newline, a tab, a backslash and a byte that is not UTF-8",
       [&](const std::string& root) {
         // The first three names contain what the id map uses as syntax, namely its line end, its
         // separator and its escape character. The fourth is a Latin-1 name, whose 0xE9 bytes are
         // not valid UTF-8.
         put(root + "/new\nline.txt", "1");
         put(root + "/tab\there.txt", "2");
         put(root + "/back\\slash.txt", "3");
         put(root + "/latin1-\xE9t\xE9.txt", "4");
       },
       {},
       {{"new\nline.txt", "1"},
        {"tab\there.txt", "2"},
        {"back\\slash.txt", "3"},
        {"latin1-\xE9t\xE9.txt", "4"}},
       {},
       true},
      {"the outputs of an earlier build inside the folder",
       [&](const std::string& root) {
         // A second build into the same folder finds the results of the first. Packing them would
         // make the setup executable contain its predecessor and grow with each build.
         put(root + "/f.txt", "f");
         put(root + "/setup.exe", "earlier setup");
         put(root + "/ids.txt", "earlier map");
       },
       {"-o", tree + "/setup.exe", "--id-map", tree + "/ids.txt"},
       {{"f.txt", "f"}},
       {"setup.exe\": is an output of this build, skipped",
        "ids.txt\": is an output of this build, skipped"}},
      {"options from a response file",
       [&](const std::string& root) { put(root + "/f.txt", "f"); },
       {"@", "--product-name My Product", "# a comment", "", "--level 1"},
       {{"f.txt", "f"}},
       {}},
  };
  for (const Folder& f : folders) {
    if (f.posix_only && OnWine()) continue;
    SCOPED_TRACE(f.what);
    // Removes what the previous row left behind. Its files would otherwise be packed too and upset
    // the counts.
    fs::remove_all(tree);
    fs::create_directories(tree);
    f.make(tree);
    // Defaults for the outputs. A row that brings its own -o and --id-map replaces them below, so
    // that the later `list` and `extract` calls look in the right place.
    std::string setup = dir_.File("walk.exe"), map = dir_.File("walk-ids.txt");
    std::vector<std::string> args = {"build",   "--launcher",
                                     launcher_, "--engine",
                                     engine_,   "--folder",
                                     tree,      "--engine-dictionary",
                                     "1MiB",    "--payload-dictionary",
                                     "1MiB"};
    // The mark "@" itself is not written into the file. The loop starts at 1, with one line for
    // each further element.
    if (!f.extra.empty() && f.extra[0] == "@") {
      std::string lines;
      for (size_t i = 1; i < f.extra.size(); ++i) lines += f.extra[i] + "\n";
      put(dir_.File("options.txt"), lines);
      args.push_back("@" + dir_.File("options.txt"));
    } else {
      for (size_t i = 0; i < f.extra.size(); ++i) {
        // Reads the element behind the option, so a row that uses -o or --id-map must put the
        // value right after it.
        if (f.extra[i] == "-o") setup = f.extra[i + 1];
        if (f.extra[i] == "--id-map") map = f.extra[i + 1];
      }
      args.insert(args.end(), f.extra.begin(), f.extra.end());
    }
    // -o and --id-map are added together. A row that gives -o itself must therefore give --id-map
    // as well, or no map would be written for the checks below.
    if (std::find(args.begin(), args.end(), "-o") == args.end())
      args.insert(args.end(), {"-o", setup, "--id-map", map});
    r = Qmbpack(args);
    ASSERT_EQ(0, r.status) << r.err;
    // The count forbids further warnings, and the loop behind it requires each expected one.
    // Together they allow neither an extra message nor a missing one.
    EXPECT_EQ(f.warnings.size(), Lines(r.err)) << r.err;
    for (const std::string& w : f.warnings) EXPECT_TRUE(Contains(r.err, w)) << w << "\n" << r.err;
    std::map<std::string, std::string> names;
    // Turns the map round to lead from name to id. Should two ids share a name, this map would
    // have fewer elements than the row has files.
    for (const auto& [id, name] : ReadIdMapFile(map)) names[name] = id;
    EXPECT_EQ(f.files.size(), names.size());
    // A newline inside a name must not add a line to the file. ReadIdMapFile alone might hide
    // that, so the raw lines are counted too.
    EXPECT_EQ(f.files.size() + 1, Lines(Text(ReadFile(map))) + 1);  // one line per name
    r = Qmbpack({"list", setup, "--json", "--id-map", map});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(ValidJson(r.out, dir_.File("walk.json"))) << r.out;
    const std::string back = dir_.File("walk-back");
    // A file left from an earlier row could otherwise stand in for one that this extraction failed
    // to write.
    fs::remove_all(back);
    r = Qmbpack({"extract", setup, "--all", "--id-map", map, "-d", back});
    ASSERT_EQ(0, r.status) << r.err;
    for (const auto& [name, contents] : f.files) {
      EXPECT_EQ(1u, names.count(name)) << name;
      // A folder file's id depends only on its name below the folder, as raw bytes. It can thus be
      // computed here without the tool, and it stays the same from build to build.
      EXPECT_EQ(pack::FormatEntryId(pack::FolderEntryId(name)), names[name]) << name;
      // A name that is not UTF-8 has no UTF-16 form to be written under: it comes back as <id>.bin.
      const bool utf8 = name.find('\xE9') == std::string::npos;
      EXPECT_EQ(contents, Text(ReadFile(back + "/" + (utf8 ? name : names[name] + ".bin"))))
          << name;
    }
  }
}

// ---- reproducible output ------------------------------------------------------------------------

TEST_P(Tool, SameInputsGiveTheSameBytesWhereverTheyAreCopied) {
  // What is stored comes from pack/, the same in both binaries; the copies and the clock of the
  // files are the host's.
  if (OnWine()) GTEST_SKIP() << "checked with the host binary";
  // A launcher stamped later than the moment below, and one payload file older than it.
  std::vector<uint8_t> launcher = ReadFile(launcher_);
  // 0x7FFFFFF0 is 2,147,483,632 seconds, later than the moment 1,620,000,000 used below, so the
  // clamp has something to change. The field lies 8 bytes into the PE header, which starts at
  // 0x80.
  Put32(&launcher, 0x80 + 8, 0x7FFFFFF0u);  // TimeDateStamp
  ASSERT_TRUE(WriteFile(launcher_, launcher));
  const timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (payload_ + "/a.txt").c_str(), old, 0));
  const std::string copy = dir_.File("copy");
  fs::create_directories(copy);
  // The option -a keeps modification times. a.txt is older than the moment and keeps its own time
  // in the container, so a copy with a new time would give other bytes. The copy is made after the
  // two changes above, so that it has them too.
  RunResult r = qmbpack_test::Run({"cp", "-a", launcher_, engine_, license_, payload_, copy});
  ASSERT_EQ(0, r.status) << r.err;

  constexpr int64_t kMoment = 1620000000;
  // Builds from the inputs below `root` and returns the bytes of the result. Only `root`, the
  // output name, the package id and the source of the moment vary. Any difference between two
  // results must therefore come from one of these.
  auto build = [&](const std::string& root, const std::string& out, const char* package,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   const std::string& option = "") {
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
    const RunResult result = qmbpack_test::Run(args, env);
    EXPECT_EQ(0, result.status) << result.err;
    return ReadFile(out);
  };
  const std::vector<std::pair<std::string, std::string>> moment = {
      {"SOURCE_DATE_EPOCH", std::to_string(kMoment)}};
  // No moment is set here, so the files' own times are stored. They do not change between the
  // first two builds.
  const std::vector<uint8_t> first = build(dir_.path(), dir_.File("1.exe"), kPackageId, {});
  EXPECT_TRUE(first == build(dir_.path(), dir_.File("2.exe"), kPackageId, {})) << "built twice";
  const std::vector<uint8_t> clamped = build(dir_.path(), dir_.File("3.exe"), kPackageId, moment);
  EXPECT_TRUE(clamped == build(copy, dir_.File("4.exe"), kPackageId, moment))
      << "built from the copy";
  // The environment is left empty here, so the moment can only come from the option.
  EXPECT_TRUE(clamped == build(copy, dir_.File("5.exe"), kPackageId, {}, std::to_string(kMoment)))
      << "--source-date-epoch means the same";
  const std::vector<uint8_t> other =
      build(dir_.path(), dir_.File("6.exe"), "{00000000-0000-0000-0000-000000000001}", {});

  // The clamped times: no time after the moment, each CreationTime the last-write time, the older
  // file's time kept; the PE header's TimeDateStamp clamped as well (and left alone without one).
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(clamped, &image));
  // `clamped` was stamped 0x7FFFFFF0 before the build and must now hold the moment, while `first`
  // keeps the stamp it had. Both checks are needed to show that the moment alone makes the
  // difference.
  EXPECT_EQ(static_cast<uint32_t>(kMoment), ReadLe32(&clamped[0x80 + 8]));
  EXPECT_EQ(0x7FFFFFF0u, ReadLe32(&first[0x80 + 8]));
  const uint64_t limit = pack::FileTimeFromUnix(kMoment, 0);
  size_t entries = 0;
  // 4.exe was found equal to `clamped`, so the section offsets parsed from `clamped` fit it.
  for (const char* name : {".qmbstub", ".qmbarch"}) {
    for (const EntryHeader& h :
         ReadContainer(dir_.File("4.exe"), Section(image, name)->pointer_to_raw_data).entries) {
      ++entries;
      EXPECT_EQ(ReadLe64(h.LastWriteTime), ReadLe64(h.CreationTime));
      const bool older = ReadLe64(h.EntryId) == pack::FolderEntryId("a.txt");
      // The engine's time, 1,650,000,000, and those of the files written just now are later than
      // 1,620,000,000 and come down to it. a.txt at 1,500,000,000 is earlier and stays, since the
      // moment is an upper limit and not a replacement.
      EXPECT_EQ(older ? pack::FileTimeFromUnix(1500000000, 0) : limit, ReadLe64(h.LastWriteTime));
    }
  }
  // One engine entry and six payload entries. A container that the reader gave up on early would
  // otherwise pass the loop with fewer checks.
  EXPECT_EQ(7u, entries);

  // The marks follow the package id, and differ between the two containers.
  ASSERT_EQ(first.size(), other.size());
  ASSERT_EQ("", pack::ParsePe(first, &image));
  const uint32_t stub = Section(image, ".qmbstub")->pointer_to_raw_data,
                 arch = Section(image, ".qmbarch")->pointer_to_raw_data;
  for (uint32_t at : {stub, arch}) {
    // Only the package id differs between these two builds, and that must be enough to change both
    // marks in both containers.
    EXPECT_NE(0, std::memcmp(&first[at], &other[at], 16)) << "ContainerStamp";
    EXPECT_NE(ReadLe32(&first[at + 64]), ReadLe32(&other[at + 64])) << "CheckBlock";
  }
  EXPECT_NE(0, std::memcmp(&first[stub], &first[arch], 16));

  // A SOURCE_DATE_EPOCH that is no moment is a usage error.
  r = qmbpack_test::Run({QMBPACK_BIN, "build", "--launcher", launcher_, "--engine", engine_, "-o",
                         dir_.File("7.exe"), "--folder", payload_},
                        {{"SOURCE_DATE_EPOCH", "yesterday"}});
  EXPECT_EQ(2, r.status);
  EXPECT_TRUE(
      Contains(r.err, "SOURCE_DATE_EPOCH \"yesterday\": give whole seconds since 1970-01-01 UTC"))
      << r.err;
  EXPECT_FALSE(fs::exists(dir_.File("7.exe")));
}

// ---- refusals -----------------------------------------------------------------------------------

TEST_P(Tool, BuildRefusesBadInputWithOneLineAndNoOutput) {
  // A finished setup executable, used below as a launcher that already has the sections. It has a
  // name of its own, because each case checks that setup.exe does not exist.
  const std::string setup = Built("other.exe");
  std::vector<uint8_t> wide_pe = qmbpack_test::MakeLauncher();
  // The optional header starts 24 bytes into the PE header, and its first two bytes, 0B 02, read
  // as 0x020B, the magic of a 64-bit image.
  wide_pe[0x80 + 24] = 0x0B, wide_pe[0x80 + 25] = 0x02;  // PE32+ magic
  ASSERT_TRUE(WriteFile(dir_.File("wide.exe"), wide_pe));
  std::vector<uint8_t> crowded = qmbpack_test::MakeLauncher();
  // The table starts at 0x178, and its three headers of 40 bytes end at 0x1F0. The byte set here,
  // at 0x1FA, lies where the first added section header would go, so the builder has to treat that
  // room as taken.
  crowded[0x80 + 24 + 0xE0 + 3 * 40 + 10] = 1;  // behind the section table
  ASSERT_TRUE(WriteFile(dir_.File("crowded.exe"), crowded));
  ASSERT_TRUE(
      WriteFile(dir_.File("deep.exe"), HeadersMovedPastTheFirstPage(qmbpack_test::MakeLauncher())));
  // Exports the plain name, while the tool asks for _QmbMainW@8, the decorated form of a 32-bit
  // stdcall function with 8 bytes of arguments.
  ASSERT_TRUE(WriteFile(dir_.File("noexport.dll"), qmbpack_test::MakeEngine("QmbMainW")));
  // Unreadable inputs: run as another user where the test runs as root, whom modes do not stop.
  fs::create_directories(payload_ + "/locked");
  ASSERT_TRUE(WriteFile(payload_ + "/locked/secret.txt", Bytes("s")));
  ASSERT_TRUE(WriteFile(dir_.File("locked.exe"), qmbpack_test::MakeLauncher()));
  // Mode 0 keeps ordinary users out but not root. The cases marked `unreadable` therefore need a
  // user other than root.
  ASSERT_EQ(0, chmod(dir_.File("locked.exe").c_str(), 0));
  const bool root = geteuid() == 0;
  // The marked cases can run when the test itself is not root, or when setpriv is there to switch
  // to another user. Otherwise they are left out.
  const bool other_user =
      !root || qmbpack_test::Run({"sh", "-c", "command -v setpriv"}).status == 0;
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>*)> change;
    std::string message;
    bool unreadable = false;  // the case needs files this user cannot read
  };
  // Replaces the value of the first occurrence of the option, or adds option and value when it is
  // absent. A replacement matters for an option such as -o, which BuildArgs has already given.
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
  // 32 characters, 128 bytes in UTF-8 and 64 units in UTF-16. Only a check that counts UTF-16
  // units finds this one too long for a slot of 63.
  std::string emoji32;
  for (int k = 0; k < 32; ++k) emoji32 += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  fs::create_symlink(engine_, dir_.File("engine-link.dll"));
  // Each row spoils one thing in a command that otherwise works. The rows run in this order on the
  // same files. The subfolder that one row sets to mode 0 stays that way, so the row behind it
  // runs with a folder that an ordinary user cannot read.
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
         // 0x1 and 1 are two spellings of the same id, so the comparison has to be made on the
         // number. The message names the second file and says which one has the id already.
         a->insert(a->end(), {"--entry", "0x1=" + engine_, "--entry", "1=" + launcher_});
       },
       "loader.exe\": entry id 0000000000000001 is already taken by \"" + engine_ + "\""},
      {"duplicate of a folder file",
       [&](auto* a) {
         // This is the id that the name a.txt gets as a folder file. The explicit entry holds it
         // first, so the complaint is about a.txt.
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
      {"id map folder missing", [&](auto* a) { set(a, "--id-map", dir_.File("nodir/ids.txt")); },
       "ids.txt\": its folder does not exist"},
      {"response file missing", [&](auto* a) { a->push_back("@" + dir_.File("none.txt")); },
       "none.txt\": cannot read the response file: No such file or directory"},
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
    if (c.unreadable && !other_user) continue;
    // The output setup.exe is never created by a successful build in this test, so the check for
    // its absence below holds for each case anew.
    std::vector<std::string> args = BuildArgs(dir_.File("setup.exe"));
    c.change(&args);
    RunResult r;
    if (c.unreadable && root) {
      // Lets the other user enter the folder and create files in it. Without this the build could
      // fail on the folder itself instead of on the unreadable input.
      ASSERT_EQ(0, chmod(dir_.path().c_str(), 0777));
      // Runs the host binary directly under another user id. As root, the marked cases use it even
      // when the Wine binary is selected.
      args.insert(args.begin(),
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QMBPACK_BIN});
      r = qmbpack_test::Run(args);
    } else {
      r = Qmbpack(args);
    }
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    // Finding the prefix at position 0 means that nothing comes before it. With the line count
    // above, the whole of standard error is this one message.
    EXPECT_EQ(0u, r.err.find("qmbpack: ")) << r.err;
    EXPECT_FALSE(fs::exists(dir_.File("setup.exe")));
    EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());
  }
  // The inputs named as outputs are untouched.
  EXPECT_EQ(qmbpack_test::MakeLauncher(), ReadFile(launcher_));
  // Several rows named an input as an output. MakeEngine gives the same bytes each time, so a
  // fresh copy shows whether the file was touched.
  EXPECT_EQ(qmbpack_test::MakeEngine(), ReadFile(engine_));
  EXPECT_EQ("Licence: use it well.\n", Text(ReadFile(license_)));
}

// Exit status 2 stands for a command line that cannot be understood, while 1 in the other tests
// stands for a request that failed. Scripts can tell the two apart, so a message that moves from
// one kind to the other changes the tool's interface.
TEST_P(Tool, UsageErrorsExitWithTwo) {
  const std::string out = Built();
  std::vector<std::string> build = BuildArgs(dir_.File("x.exe"));
  // Works on a copy of the valid build command, so that what one row adds does not reach the next.
  // The appended options are what makes each of these rows fail.
  auto with = [&build](std::vector<std::string> extra) {
    std::vector<std::string> a = build;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;     // part of the one line on standard error
    bool host_only = false;  // a Windows command line is UTF-16: it cannot carry bad UTF-8
  };
  // Some values sit just past a limit. 17179869185G is (2^34 + 1) x 2^30 bytes, which wraps to 1
  // GiB in 64 bits and would then look acceptable. 253402300800 is the first second of the year
  // 10000. The encoder dictionary of 2MiB is valid by itself but larger than the 1MiB that
  // BuildArgs announces for the engine.
  const std::vector<Case> cases = {
      {{}, "qmbpack: give a command: build, info"},
      {{"frobnicate"}, "qmbpack: unknown command \"frobnicate\"; the commands are build, info"},
      {{"--bogus"}, "unknown option \"--bogus\"; give a command first"},
      {{"build"}, "is required (qmbpack build --help lists the options)"},
      {{"build", "--launcher", launcher_, "--engine", engine_}, "--output is required"},
      {with({"--level", "12"}), "--level 12: give a preset from 0 to 9"},
      {with({"--payload-dictionary", "big"}),
       "--payload-dictionary \"big\": give a size from 4KiB to 1536MiB"},
      {with({"--engine-dictionary", "1KiB"}),
       "--engine-dictionary \"1KiB\": give a size from 4KiB to 1536MiB"},
      {with({"--encoder-dictionary", "2MiB"}),
       "--encoder-dictionary \"2MiB\": larger than the announced dictionary of --engine-dictionary "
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
      {with({"--no-such-option"}), "--no-such-option (qmbpack build --help lists the options)"},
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
      {{"info"}, "file is required"},
      {{"info", out, "extra"}, "extra"},
      {{"info", "-"}, "\"-\" (standard input or output) is not supported"},
      {{"list", out, "--container", "both"}, "--container \"both\": give payload or engine"},
      {{"extract", out}, "extract: give --id ID or --all"},
      {{"extract", out, "--all", "--id", "1"}, "--id and --all exclude each other"},
      {{"extract", out, "--all", "-o", dir_.File("one.bin")},
       "--output names the file of one entry"},
      {{"extract", out, "--id", "zz"}, "--id: bad entry id \"zz\""},
      {{"extract", out, "--id", "1", "-o", "-"},
       "\"-\" (standard input or output) is not supported"},
      {{"verify"}, "file is required"},
      {{"args", out, "--set", "x", "--clear"}, "--set and --clear exclude each other"},
      {{"args", out, "--set", "x", "--form", "latin1"},
       "--form \"latin1\": give ansi, utf8 or utf16"},
      {{"version-args", out, "--set", "x", "--clear"}, "--set and --clear exclude each other"},
      {{"version-args", out, "--set", "\xC3"}, "--set: the text is not valid UTF-8", true},
  };
  const std::vector<uint8_t> before = ReadFile(out);
  for (const Case& c : cases) {
    if (c.host_only && OnWine()) continue;
    std::string joined;
    // The joined arguments are there for the failure messages, because a row has no title of its
    // own.
    for (const std::string& a : c.args) joined += a + " ";
    const RunResult r = Qmbpack(c.args);
    EXPECT_EQ(2, r.status) << joined << "\n" << r.err;
    EXPECT_EQ(1u, Lines(r.err)) << joined << "\n" << r.err;
    EXPECT_EQ(0u, r.err.find("qmbpack: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << joined << "\n" << r.err;
  }
  // Several rows name this file in a changing command such as `args --set`. A usage error must be
  // found before anything is written.
  EXPECT_EQ(before, ReadFile(out));
  // A tool that took "-" for a file name would have created it in the current folder.
  EXPECT_FALSE(fs::exists("-"));
  EXPECT_FALSE(fs::exists(dir_.File("x.exe")));
}

TEST_P(Tool, EveryCommandHasHelp) {
  for (const char* command :
       {"", "build", "info", "list", "extract", "verify", "args", "version-args"}) {
    std::vector<std::string> args;
    // The empty string stands for the tool without a command, so `qmbpack --help` goes through the
    // same checks.
    if (*command) args.push_back(command);
    args.push_back("--help");
    const RunResult r = Qmbpack(args);
    EXPECT_EQ(0, r.status) << command;
    EXPECT_TRUE(Contains(r.out, "Usage: qmbpack ")) << command;
    EXPECT_TRUE(Contains(r.out, "Example: qmbpack ")) << command;
    EXPECT_TRUE(Contains(r.out, "Exit codes")) << command;
    for (const char* noise : {"in [", "Excludes:", "REQUIRED", ":INT", "=6"}) {
      EXPECT_FALSE(Contains(r.out, noise)) << command << ": " << noise << "\n" << r.out;
    }
  }
  const RunResult r = Qmbpack({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(Contains(r.out, "qmbpack "));
}

// ---- list and extract ---------------------------------------------------------------------------

TEST_P(Tool, ListAndExtractOneContainer) {
  const std::string out = Built();
  RunResult r = Qmbpack({"list", out});
  ASSERT_EQ(0, r.status) << r.err;
  // The lines are counted, and the ids are searched with a newline in front and a blank behind.
  // That way an id is found only at the start of a line and in full.
  EXPECT_EQ(7u, Lines(r.out));  // a heading and six entries
  EXPECT_EQ(0u, r.out.find("id ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nFFFFFFFFFFFF0001 ")) << r.out;
  r = Qmbpack({"list", out, "--container", "engine"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(2u, Lines(r.out));
  EXPECT_TRUE(Contains(r.out, "\nFFFFFFFFFFFF000F ")) << r.out;

  r = Qmbpack({"extract", out, "--id", "fixed:1", "-d", dir_.path()});
  ASSERT_EQ(0, r.status) << r.err;
  // Without -o, the file in the -d folder is named after the id in its full 16 digits, although
  // the id was given as fixed:1.
  EXPECT_EQ(ReadFile(license_), ReadFile(dir_.File("FFFFFFFFFFFF0001.bin")));

  ASSERT_TRUE(WriteFile(dir_.File("bad-ids.txt"), Bytes("FFFFFFFFFFFF0001\tlicense.txt\n12\tx\n")));
  ASSERT_TRUE(WriteFile(dir_.File("notab.txt"), Bytes("FFFFFFFFFFFF0001 license.txt\n")));
  ASSERT_TRUE(WriteFile(dir_.File("escape.txt"), Bytes("FFFFFFFFFFFF0001\tC:\\x\n")));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // These commands are well formed but cannot be carried out, so they end with status 1 and not
  // with the 2 of a usage error.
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
  // A missing id must not leave an empty file with its name behind.
  EXPECT_FALSE(fs::exists(dir_.File("0000000000001234.bin")));
  EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());
}

// ---- verify -------------------------------------------------------------------------------------

TEST_P(Tool, VerifyNamesDamageInEitherContainerAndCutFiles) {
  const std::string out = Built();
  const std::vector<uint8_t> good = ReadFile(out);
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(good, &image));
  const pack::PeSection* stub = Section(image, ".qmbstub");
  const pack::PeSection* arch = Section(image, ".qmbarch");
  ASSERT_NE(nullptr, stub);
  ASSERT_NE(nullptr, arch);
  // File offsets of the two containers and their lengths, read from the header field at 32. The
  // cases place their damage relative to these, so they do not depend on the size of the payload.
  const size_t s = stub->pointer_to_raw_data, a = arch->pointer_to_raw_data;
  const size_t s_len = ReadLe32(&good[s + 32]), a_len = ReadLe32(&good[a + 32]);

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> damage;
    // The PE checksum covers the whole file, so any change upsets it. It is recomputed where
    // another check is to find the damage, and left stale where it is the only check that can.
    bool fix_checksum;  // so that only the container checks can see the damage
    std::string message;
  };
  // Returns a function that changes the lowest bit of one byte. FormatVersion shows the effect, as
  // its low byte 0x39 becomes 0x38 in the expected message. The offset is captured by value,
  // because the inner function runs after this one has returned.
  auto flip = [](size_t at) { return [at](std::vector<uint8_t>* f) { (*f)[at] ^= 0x01; }; };
  // Changing bit 4 of the byte at 34 adds 0x10 << 16, or 1 MiB, to a length in which that bit is
  // clear, which takes it past the section. The field 8 bytes before CheckSum is SizeOfImage. The
  // two flips without a new checksum hit the stamp and the zero fill, where the container checks
  // have nothing to notice.
  const Case cases[] = {
      {"engine FormatVersion", flip(s + 20), true,
       "engine container: its FormatVersion is 0x00090038"},
      {"engine CheckBlock", flip(s + 66), true,
       "engine container: its CheckBlock words do not match"},
      {"engine stream, early", flip(s + 90), true, "engine container: "},
      {"engine stream, middle", flip(s + s_len / 2), true, "engine container: "},
      {"engine stream, last byte", flip(s + s_len - 1), true, "engine container: "},
      {"engine ContainerLength", flip(s + 32), true,
       "engine container: the end marker ends at container offset"},
      {"payload Magic", flip(a + 16), true, "payload container: its Magic is not \"kpa3\""},
      {"payload stream, early", flip(a + 80), true, "payload container: "},
      {"payload stream, middle", flip(a + a_len / 2), true, "payload container: "},
      {"payload stream, last byte", flip(a + a_len - 1), true, "payload container: "},
      {"payload ContainerLength beyond its section", [&](auto* f) { (*f)[a + 34] ^= 0x10; }, true,
       "is larger than its section's raw data"},
      {"payload ContainerStamp (no reader looks at it)", flip(a + 3), false, "its PE checksum is"},
      {"zero fill behind the payload", flip(a + a_len + 1), false, "its PE checksum is"},
      {"cut inside the payload", [&](auto* f) { f->resize(a + a_len / 2); }, false,
       "it was cut short"},
      {"one byte short", [](auto* f) { f->pop_back(); }, false, "it was cut short"},
      {"cut inside the engine", [&](auto* f) { f->resize(s + 100); }, false, "it was cut short"},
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
       "(SizeOfImage 0x80000000), but a 32-bit process has 2 GiB, so Windows could never start it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the good file, so damage never adds up.
    std::vector<uint8_t> bad = good;
    c.damage(&bad);
    if (c.fix_checksum) {
      ASSERT_EQ("", pack::UpdatePeChecksum(&bad));
    }
    ASSERT_TRUE(WriteFile(dir_.File("bad.exe"), bad));
    const RunResult r = Qmbpack({"verify", dir_.File("bad.exe")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, "bad.exe\": ")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  // Above 1.5 GiB of image the file verifies, with a warning.
  std::vector<uint8_t> large = good;
  // 0x70000000 bytes are 1.75 GiB, above the warning limit of 1.5 GiB and below the 2 GiB that the
  // table treats as an error. The checksum is renewed so that nothing else is there to report.
  Put32(&large, image.checksum_offset - 8, 0x70000000u);  // SizeOfImage
  ASSERT_EQ("", pack::UpdatePeChecksum(&large));
  ASSERT_TRUE(WriteFile(dir_.File("large.exe"), large));
  RunResult r = Qmbpack({"verify", dir_.File("large.exe")});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_TRUE(
      Contains(r.err, "qmbpack: \"" + dir_.File("large.exe") + "\": its image takes 1.75 GiB"))
      << r.err;
  // The counterpart to the warning above, since an image of ordinary size must not cause one.
  EXPECT_EQ("", Qmbpack({"verify", out}).err);

  // A truncation at every 4 KiB of the file is caught (every 12 KiB under Wine, where each run
  // costs a start of Wine).
  const size_t step = OnWine() ? 12288 : 4096;
  // Starts at 4096 bytes and stops before the full size, so the complete file is never tested as a
  // cut one. Only the exit status matters, because the message depends on where the cut falls.
  for (size_t cut = 4096; cut < good.size(); cut += step) {
    std::vector<uint8_t> bad(good.begin(), good.begin() + cut);
    ASSERT_TRUE(WriteFile(dir_.File("cut.exe"), bad));
    EXPECT_EQ(1, Qmbpack({"verify", dir_.File("cut.exe")}).status) << cut;
  }
}

// ---- hostile files ------------------------------------------------------------------------------

// Valid UTF-8 by the table of RFC 3629, written out independently of the tool's decoder.
bool ValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Looks at the end of the text before it reads the byte, so a sequence cut off by the end counts
  // as invalid and nothing is read past it.
  auto tail = [&](const unsigned char* q, unsigned lo, unsigned hi) {
    return q < end && *q >= lo && *q <= hi;
  };
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      p += 1;
      continue;
    }
    // The lead bytes 0xC0 and 0xC1 are left out because they could only encode characters below
    // 0x80 in an overlong form.
    if (c >= 0xC2 && c <= 0xDF && tail(p + 1, 0x80, 0xBF)) {
      p += 2;
      continue;
    }
    // After 0xE0, a second byte below 0xA0 would be overlong. After 0xED, one above 0x9F would be
    // a surrogate. For example, ED A0 80 would mean U+D800 and fails here, because 0xA0 is greater
    // than 0x9F.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (c >= 0xE0 && c <= 0xEF && tail(p + 1, lo, hi) && tail(p + 2, 0x80, 0xBF)) {
      p += 3;
      continue;
    }
    // The same narrowing for four bytes. F0 needs at least 0x90 to avoid an overlong form, and F4
    // at most 0x8F to stay within U+10FFFF.
    const unsigned lo4 = c == 0xF0 ? 0x90 : 0x80, hi4 = c == 0xF4 ? 0x8F : 0xBF;
    if (c >= 0xF0 && c <= 0xF4 && tail(p + 1, lo4, hi4) && tail(p + 2, 0x80, 0xBF) &&
        tail(p + 3, 0x80, 0xBF)) {
      p += 4;
      continue;
    }
    return false;
  }
  return true;
}

// The first control character (C0 but the line feed, DEL, C1 as UTF-8) in `text`, or npos.
size_t FirstControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A tab and a carriage return count as controls here too. Only the line feed is allowed, since
    // the tool's own output is made of lines.
    if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8. U+009B starts a terminal sequence just as ESC
    // [ does. A bare 0x9B byte is not reported by this function, but ValidUtf8 rejects it.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return i;
    }
  }
  return std::string::npos;
}

// Calls the tool's two escaping functions directly, without a process. Terminal output keeps the
// value of a bad byte as \xHH, while JSON, which has to be valid Unicode, puts one U+FFFD for each
// bad byte.
TEST(ToolText, FileTextsAreEscapedForTheTerminalAndForJson) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;     // as they stand in the file (or as UTF-8 from UTF-16)
    std::string terminal;  // what the text output shows
    std::string json;      // between the quotes of the JSON string
  };
  // Some literals are split because a hex escape takes as many hex digits as follow, so \x9B
  // directly before 2J would read as \x9B2. The length 5 in the NUL case keeps the x behind the
  // NUL. The last row shows that quotes and backslashes are escaped in JSON but left alone on the
  // terminal.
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
    // Besides the exact text, this checks the general rule that no control character is left. It
    // also guards against a mistake in the expected column.
    EXPECT_EQ(std::string::npos, FirstControl(qmbpack::TerminalText(c.bytes)));
  }
  // UTF-16 from the file: a lone surrogate is replaced before the escaping.
  EXPECT_EQ("a" + fffd + "\\x1B", qmbpack::PrintableUtf8(std::u16string{u'a', 0xD800, 0x1B}));
}

// The wrapper turns an exception into one line on standard error and status 1. A normal return
// passes through with its status unchanged and prints nothing.
TEST(ToolGuard, AnEscapingExceptionIsOneLineAndExitOne) {
  struct Case {
    const char* what;
    std::function<int()> command;
    int status;
    std::string err;
  };
  // The lambdas that throw state `-> int`, because their return type would otherwise be void,
  // which std::function<int()> does not accept. 42 stands for exceptions that do not derive from
  // std::exception and so have no what() to print.
  const Case cases[] = {
      {"out of memory", []() -> int { throw std::bad_alloc(); }, 1, "qmbpack: not enough memory\n"},
      {"a standard exception", []() -> int { throw std::length_error("vector::reserve"); }, 1,
       "qmbpack: unexpected failure: vector::reserve\n"},
      {"anything else", []() -> int { throw 42; }, 1, "qmbpack: unexpected failure\n"},
      {"no exception", [] { return 2; }, 2, ""},
  };
  for (const Case& c : cases) {
    // Starts a capture that GetCapturedStderr ends. The two must stay paired within one round,
    // since a second capture cannot start while the first is running.
    testing::internal::CaptureStderr();
    const int status = qmbpack::RunGuarded(c.command);
    EXPECT_EQ(c.status, status) << c.what;
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr()) << c.what;
  }
}

// Puts control characters into each place where a file's own text reaches the output, namely
// version strings, the appended block and a section name. It then runs the commands that read the
// file and searches what they print.
TEST_P(Tool, HostileTextsNeverReachTheTerminalAndJsonStaysValid) {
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
  std::vector<uint8_t> file = ReadFile(out);
  const char name[8] = {'\x1B', '[', '2', 'J', '\x9B', '\xFF', '\x07', '\xC3'};
  // The table starts at 0x178 and its second header 40 bytes further, at 0x1A0. A section name
  // fills the first 8 bytes of its header and needs no NUL at the end, so these 8 bytes use the
  // whole field.
  std::copy(name, name + 8, file.begin() + 0x80 + 24 + 0xE0 + 40);  // the second section, .rsrc
  pack::VersionNode node;
  ASSERT_EQ(
      "", pack::FindVersionNode(file, {u"StringFileInfo", u"000004b0", u"FileDescription"}, &node));
  // The bytes 00 D8 are the UTF-16 unit 0xD800, half of a surrogate pair. These edits are made
  // directly in the file, and the PE checksum is not renewed.
  file[node.value_offset] = 0x00, file[node.value_offset + 1] = 0xD8;
  ASSERT_TRUE(WriteFile(out, file));

  const std::vector<std::vector<std::string>> commands = {
      {"info", out},         {"info", "--json", out}, {"args", out},
      {"version-args", out}, {"list", out},           {"verify", out},
  };
  std::map<std::string, std::string> outputs;
  for (const auto& command : commands) {
    // The second element is either the option --json or the file name. This keeps the two forms of
    // `info` apart in `outputs`.
    const std::string what = command[0] + (command[1] == "--json" ? " --json" : "");
    r = Qmbpack(command);
    // Either status will do, because `verify` may object to the stale checksum. What counts here
    // is what the commands print, on standard error as well.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": " << r.status;
    for (const std::string* text : {&r.out, &r.err}) {
      EXPECT_TRUE(ValidUtf8(*text)) << what << ":\n" << *text;
      const size_t at = FirstControl(*text);
      EXPECT_EQ(std::string::npos, at) << what << ": at " << at << ":\n" << *text;
    }
    outputs[what] = r.out;
  }
  // The same bytes in both output forms. The section name shows the difference, as its 9B, FF and
  // C3 stay readable as \xHH in the text but become U+FFFD in the JSON.
  for (const char* part :
       {"\\x1B[2J\\x9B\\xFF\\x07\\xC3", "\"\\x1B[2J\\x1B]0;owned\\x07\"", "\"csi\\u009B31m\"",
        "\"/x\\x1B[1m\"", ": \"/bell\\x07\\x7F\"", "\"\xEF\xBF\xBD\""}) {
    EXPECT_TRUE(Contains(outputs["info"], part)) << part << "\n" << outputs["info"];
  }
  for (const char* part :
       {"\"name\": \"\\u001b[2J\xEF\xBF\xBD\xEF\xBF\xBD\\u0007\xEF\xBF\xBD\"",
        "\"ProductName\": \"\\u001b[2J\\u001b]0;owned\\u0007\"",
        "\"CompanyName\": \"csi\\u009b31m\"", "\"text\": \"/bell\\u0007\\u007f\""}) {
    EXPECT_TRUE(Contains(outputs["info --json"], part)) << part << "\n" << outputs["info --json"];
  }
  EXPECT_EQ("utf8: /bell\\x07\\x7F\n", outputs["args"]);
  EXPECT_EQ("/x\\x1B[1m\n", outputs["version-args"]);
}

// Reading must go on to the last string and not stop at some fixed number. The first, a middle and
// the last one are looked up, and PackageCode too, which the build writes into the same crowded
// resource.
TEST_P(Tool, AVersionResourceOfManyStringsIsReadWhole) {
  // About 1,800 strings fill the 64 KiB a version resource can have; every one is shown.
  constexpr size_t kStrings = 1800;
  // Replaces the launcher that SetUp wrote, and therefore has to happen before Built().
  ASSERT_TRUE(WriteFile(launcher_, qmbpack_test::MakeLauncher(kStrings)));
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
  // The newline and two blanks before the name and the blank behind it pin down a whole name at
  // the start of a line.
  EXPECT_TRUE(Contains(r.out, "\n  X" + std::to_string(kStrings) + " "))
      << r.out.substr(r.out.size() - 500);
}

// Runs qmbpack under GNU time, which forks it from a small process of its own, so that the peak
// resident set it reports is qmbpack's alone (a child forked from the test would start with the
// test's). ASan's quarantine is switched off: it would keep every freed block.
RunResult QmbpackPeak(const std::vector<std::string>& args, long* peak_kib) {
  // Starts QMBPACK_BIN whichever binary the fixture has selected, so the Wine variant of the test
  // measures the host tool as well.
  std::vector<std::string> all = {"/usr/bin/time", "-f", "peak-kib %M", QMBPACK_BIN};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = qmbpack_test::Run(all, {{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
  // Searches from the end, because GNU time writes its line after the program has finished. The
  // figure starts 9 characters later, behind `peak-kib `, and -1 stands for no figure at all. The
  // line is then removed so that callers can compare the tool's own standard error with the empty
  // string.
  const size_t at = r.err.rfind("peak-kib ");
  *peak_kib = at == std::string::npos ? -1 : std::stol(r.err.substr(at + 9));
  if (at != std::string::npos) r.err.erase(at);
  return r;
}

// A payload of very many empty entries, the shape of an entry-count bomb: every command walks it
// as a stream, so memory does not grow with the count. Peak memory is compared against the same
// command on a payload of few such entries.
TEST_P(Tool, AnEntryCountBombIsWalkedAsAStream) {
  ASSERT_EQ(0, access("/usr/bin/time", X_OK)) << "GNU time (package time) is needed";
  // Builds the file through the pack library inside this process, since 100,000 files on disk
  // would be slow. The entries have the ids 1 to `count` and are otherwise left as constructed,
  // without data. The engine is the real one, so the result is a complete setup executable.
  auto bomb = [&](size_t count, const std::string& name) {
    pack::SetupRequest request;
    request.launcher_path = launcher_;
    pack::FileFacts facts;
    EXPECT_EQ("", pack::ReadFileFacts(engine_, &facts));
    request.engine = pack::EntryFromFile(ENGINE_ENTRY_ID, engine_, 5, facts);
    request.payload.resize(count);
    for (size_t i = 0; i < count; ++i) request.payload[i].id = i + 1;
    EXPECT_EQ("", pack::ParseGuid(kPackageId, &request.package_id));
    pack::DefaultContainerOptions(request.package_id, &request.engine_options,
                                  &request.payload_options);
    // Small dictionaries keep the memory that reading needs in any case low, so growth with the
    // number of entries is not lost in it.
    request.engine_options.dictionary_size = request.payload_options.dictionary_size = 64u << 10;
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
  // Each text proves that the walk reached the end of the big container. `list` must show the last
  // id, 100,000 or 00000000000186A0, and the others the full count.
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
    // 2 MiB spread over the 99,500 additional entries is about 21 bytes for each. The six 64-bit
    // fields that these tests read from an EntryHeader already take 48 bytes, so a command that
    // kept the headers would exceed the limit.
    EXPECT_LT(many_kib - few_kib, 2 * 1024)
        << few_kib << " KiB for 500 entries, " << many_kib << " for " << kMany;
  }
}

// ---- args and version-args ----------------------------------------------------------------------

TEST_P(Tool, ArgsSetReplaceAndClearTheAppendedBlock) {
  const std::string out = Built();
  // Kept for three later comparisons: the size with a block, the bytes after clearing, and the
  // file after refused commands.
  const std::vector<uint8_t> original = ReadFile(out);
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(original, &image));
  RunResult r = Qmbpack({"args", out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("none\n", r.out);

  struct Case {
    const char* form;
    std::string text;  // UTF-8
    size_t block;      // bytes of the block
  };
  // The sizes are what stands before the text, the text itself and what stands behind it. The
  // first text has 17 characters but 18 bytes, as the c with cedilla takes two, which makes 25.
  // The utf16 row has 4 units, or 8 bytes, and makes 16. An empty text still gives a block of 7
  // bytes, which is not the same as none.
  const Case cases[] = {
      {"utf8",
       "/lang=fran\xC3\xA7"
       "ais /S",
       3 + 2 + 18 + 2},
      {"ansi", "/S /D=C:\\x", 2 + 10 + 2},
      {"utf16", "/n=\xE2\x82\xAC", 4 + 2 * 4 + 4},
      {"utf8", "", 3 + 2 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    r = Qmbpack({"args", out, "--set", c.text, "--form", c.form});
    ASSERT_EQ(0, r.status) << r.err;
    r = Qmbpack({"args", out});
    EXPECT_EQ(std::string(c.form) + ": " + c.text + "\n", r.out);
    const std::vector<uint8_t> file = ReadFile(out);
    // The size is compared with the original file and not with the previous round, so a set that
    // added a second block instead of replacing the first would fail.
    EXPECT_EQ(original.size() + c.block, file.size());
    EXPECT_EQ("", pack::VerifyPeChecksum(file));
    // The launcher's own scan over the file's tail finds the text.
    uint64_t offset = 0, size = 0;
    ASSERT_TRUE(pack::AppendedWindow(file.size(), &offset, &size));
    // This is the scan the launcher itself uses, given only the tail of the file that
    // AppendedWindow describes. It returns null when it finds no block. The text it returns is
    // released with MemFree after the copy has been made.
    WCHAR* text = ScanAppendedBlock(file.data() + offset, file.data() + file.size());
    ASSERT_NE(nullptr, text);
    std::u16string got;
    for (const WCHAR* p = text; *p; ++p) got.push_back(static_cast<char16_t>(*p));
    MemFree(text);
    std::u16string want;
    ASSERT_TRUE(pack::Utf16FromUtf8(c.text, &want));
    EXPECT_EQ(want, got);
    EXPECT_EQ(0, Qmbpack({"verify", out}).status);
  }
  // Writing elsewhere leaves the file alone; clearing gives back the original bytes.
  const std::vector<uint8_t> before = ReadFile(out);
  r = Qmbpack({"args", out, "--set", "/elsewhere", "-o", dir_.File("copy.exe")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(before, ReadFile(out));
  EXPECT_EQ("utf8: /elsewhere\n", Qmbpack({"args", dir_.File("copy.exe")}).out);
  r = Qmbpack({"args", out, "--clear"});
  ASSERT_EQ(0, r.status) << r.err;
  // Identical bytes mean that the PE checksum went back to its old value as well, and not just
  // that the block is gone.
  EXPECT_EQ(original, ReadFile(out));

  // Changes in place through a symbolic link change its target, with its owner and mode: POSIX
  // links, owners and modes, which Wine does not show to a Windows program.
  if (!OnWine()) {
    const std::string target = dir_.File("target.exe"), link = dir_.File("link.exe");
    ASSERT_TRUE(WriteFile(target, original));
    fs::create_symlink("target.exe", link);
    // An unusual mode, so that a new file with default permissions would be noticed.
    ASSERT_EQ(0, chmod(target.c_str(), 0751));
    // Only root may give a file away, so the owner is checked only there. For other users the mode
    // check remains.
    const bool may_chown = geteuid() == 0;
    if (may_chown) {
      ASSERT_EQ(0, chown(target.c_str(), 12345, 54321));
    }
    // The order matters, because each command has to change the target for the check below. The
    // last one removes the block that the first one added.
    const std::vector<std::vector<std::string>> in_place = {{"args", link, "--set", "/via-link"},
                                                            {"version-args", link, "--set", "/v"},
                                                            {"args", link, "--clear"}};
    for (const auto& command : in_place) {
      SCOPED_TRACE(command[0] + " " + command[2]);
      const std::vector<uint8_t> was = ReadFile(target);
      r = Qmbpack(command);
      ASSERT_EQ(0, r.status) << r.err;
      // Renaming a finished file over the path as given would replace the link with an ordinary
      // file and leave the target unchanged. This check and the next would both fail then.
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_NE(was, ReadFile(target));
      struct stat st;
      ASSERT_EQ(0, stat(target.c_str(), &st));
      EXPECT_EQ(0751u, st.st_mode & 07777);
      if (may_chown) {
        EXPECT_EQ(12345u, st.st_uid);
        EXPECT_EQ(54321u, st.st_gid);
      }
    }
    EXPECT_EQ("/v\n", Qmbpack({"version-args", target}).out);
    EXPECT_EQ("none\n", Qmbpack({"args", target}).out);
  }

  // Refusals.
  ASSERT_TRUE(WriteFile(dir_.File("junk.exe"), [&] {
    std::vector<uint8_t> f = original;
    f.push_back('j');
    return f;
  }()));
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"args", dir_.File("junk.exe"), "--set", "x"},
       "1 bytes behind its last section are not an appended argument block"},
      {{"args", dir_.File("none.exe"), "--set", "x"}, "none.exe\": no such file"},
  };
  for (const Refusal& c : refusals) {
    r = Qmbpack(c.args);
    EXPECT_EQ(1, r.status) << c.message;
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  EXPECT_EQ(original, ReadFile(out));
  EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());
}

// A block in a file of fewer than 65,536 bytes would be written but never found by the launcher,
// so the tool has to refuse instead of reporting success.
TEST_P(Tool, ArgsRefusesAFileTheLauncherWouldNotScan) {
  // A payload so small that the setup executable stays below 64 KiB.
  const std::string out = dir_.File("tiny.exe");
  // Leaves out the payload folder with its 80,000 bytes of noise, so the licence text is the only
  // payload entry. The size is asserted below, so that a larger launcher or engine cannot make the
  // test pointless.
  RunResult r =
      Qmbpack({"build", "--launcher", launcher_, "--engine", engine_, "-o", out, "--entry",
               "1=" + license_, "--engine-dictionary", "64KiB", "--payload-dictionary", "64KiB"});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_LT(ReadFile(out).size(), 65536u);
  r = Qmbpack({"args", out, "--set", "/x"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(
      r.err, "the launcher looks for an argument block only in files of 65,536 bytes or more"))
      << r.err;
}

// This value lives in a slot of fixed size inside the version resource. Setting it therefore never
// changes the length of the file, unlike the appended block.
TEST_P(Tool, VersionArgsShowAndSetTheArgumentsSlot) {
  const std::string out = Built();
  const std::vector<uint8_t> original = ReadFile(out);
  RunResult r = Qmbpack({"version-args", out});
  ASSERT_EQ(0, r.status) << r.err;
  // An empty slot is shown as an empty line and not as `none`, the word `args` uses for a missing
  // block.
  EXPECT_EQ("\n", r.out);
  // 63 units is the most the slot holds. The loop sets the short text first and the full one after
  // it, so both ends of the range are written.
  const std::string longest(63, 'a');
  for (const std::string& text : {std::string("/from-version \xC3\xA9"), longest}) {
    r = Qmbpack({"version-args", out, "--set", text});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(text + "\n", Qmbpack({"version-args", out}).out);
    const std::vector<uint8_t> file = ReadFile(out);
    EXPECT_EQ(original.size(), file.size());
    EXPECT_EQ("", pack::VerifyPeChecksum(file));
    EXPECT_EQ(0, Qmbpack({"verify", out}).status);
  }
  std::string emoji32;
  for (int k = 0; k < 32; ++k) emoji32 += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  // Both texts are 64 units long, one unit too many, the first as 64 characters and the second as
  // 32 characters of two units each.
  for (const std::string& text : {longest + "a", emoji32}) {
    r = Qmbpack({"version-args", out, "--set", text});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(r.err, "Arguments: 64 UTF-16 units, its slot holds at most 63")) << r.err;
  }
  // The value set before the two refusals is still there, so a text that is too long is neither
  // cut nor written in part.
  EXPECT_EQ(longest + "\n", Qmbpack({"version-args", out}).out);
  r = Qmbpack({"version-args", out, "--clear"});
  ASSERT_EQ(0, r.status) << r.err;
  // Clearing after the longest text must also remove the characters at the far end of the slot.
  // Ending the text early would not bring back the original bytes.
  EXPECT_EQ(original, ReadFile(out));

  r = Qmbpack({"version-args", license_});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "license.txt\": not a PE file")) << r.err;
}

// ---- signed files -------------------------------------------------------------------------------

TEST_P(Tool, SignedFilesAreAcceptedShownAndLeftAlone) {
  if (qmbpack_test::Run({"sh", "-c", "command -v osslsigncode && command -v openssl"}).status !=
      0) {
    GTEST_SKIP() << "osslsigncode or openssl is not installed";
  }
  const std::string out = Built();
  const std::string key = dir_.File("key.pem"), cert = dir_.File("cert.pem");
  // A self-signed certificate made for this run. It is its own issuer, which is why the same file
  // can serve as -CAfile when the signature is checked below.
  RunResult r =
      qmbpack_test::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                         "-subj", "/CN=qmbpack test", "-keyout", key, "-out", cert});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string signed_exe = dir_.File("signed.exe");
  r = qmbpack_test::Run(
      {"osslsigncode", "sign", "-certs", cert, "-key", key, "-in", out, "-out", signed_exe});
  ASSERT_EQ(0, r.status) << r.out << r.err;

  r = Qmbpack({"verify", signed_exe});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, ", signed")) << r.out;
  r = Qmbpack({"info", signed_exe});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "signed: yes, certificate table at")) << r.out;
  EXPECT_TRUE(Contains(r.out, "PKCS#7 signed data")) << r.out;
  r = Qmbpack({"info", "--json", signed_exe});
  EXPECT_TRUE(Contains(r.out, "\"signed\": true")) << r.out;
  EXPECT_EQ("none\n", Qmbpack({"args", signed_exe}).out);

  const std::vector<uint8_t> before = ReadFile(signed_exe);
  // The version resource is among the bytes that the signature covers, so any change to it would
  // break the signature. The tool refuses and leaves the file as it is.
  r = Qmbpack({"version-args", signed_exe, "--set", "/S"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "would invalidate the signature")) << r.err;
  // With --no-tag the certificate table may not be touched, and this is the one place in a signed
  // file where a block could go.
  r = Qmbpack({"args", signed_exe, "--set", "/S", "--no-tag"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_TRUE(Contains(r.err, "is signed, and --no-tag keeps its certificate table as it is"))
      << r.err;
  EXPECT_EQ(before, ReadFile(signed_exe));

  // The block goes inside the certificate table, at the very end of the file: the signature still
  // verifies, the table stays a multiple of 8 bytes, the launcher's scan finds the text. Each form
  // and length gives other padding; each set replaces the block before it.
  const std::string tagged = dir_.File("tagged.exe");
  struct Tag {
    const char* form;
    std::string text;
  };
  // The lengths are mixed on purpose, so that the padding up to a multiple of 8 comes out
  // differently, and the last row is empty. A block that is longer or shorter than the one before
  // it must replace it completely.
  const Tag tags[] = {
      {"utf8", "/S"}, {"utf16", "/lang=\xE2\x82\xAC /S"}, {"ansi", "/D=C:\\x"}, {"utf8", ""}};
  bool first = true;
  for (const Tag& t : tags) {
    SCOPED_TRACE(t.form + (" " + t.text));
    // The first round reads the signed file and writes to a new one, which leaves `signed_exe`
    // intact. The later rounds change the new file in place.
    r = first ? Qmbpack({"args", signed_exe, "--set", t.text, "--form", t.form, "-o", tagged})
              : Qmbpack({"args", tagged, "--set", t.text, "--form", t.form});
    first = false;
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string(t.form) + ": " + t.text + "\n", Qmbpack({"args", tagged}).out);
    r = Qmbpack({"verify", tagged});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Contains(r.out, ", signed, appended arguments")) << r.out;
    r = qmbpack_test::Run({"osslsigncode", "verify", "-CAfile", cert, "-in", tagged});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const std::vector<uint8_t> file = ReadFile(tagged);
    pack::PeImage image;
    ASSERT_EQ("", pack::ParsePe(file, &image));
    // Entry 4 is the certificate table. Unlike the other directories, its address is an offset in
    // the file and not a memory address, so it can be used to index `file`.
    const pack::PeDataDirectory& security = image.directories[4];
    // The sum is made in 64 bits, so it cannot wrap. Equality means that the table ends the file,
    // which leaves the block at the very end, where the scan looks.
    EXPECT_EQ(file.size(), uint64_t{security.virtual_address} + security.size);
    EXPECT_EQ(0u, security.size % 8);
    // The table begins with the length of its first certificate. When that equals the size of the
    // whole table, the block lies inside this one certificate and was not added as a second.
    EXPECT_EQ(security.size, ReadLe32(&file[security.virtual_address]));  // one WIN_CERTIFICATE
    EXPECT_EQ("", pack::VerifyPeChecksum(file));
    uint64_t offset = 0, size = 0;
    ASSERT_TRUE(pack::AppendedWindow(file.size(), &offset, &size));
    WCHAR* text = ScanAppendedBlock(file.data() + offset, file.data() + file.size());
    ASSERT_NE(nullptr, text);
    std::u16string got, want;
    for (const WCHAR* p = text; *p; ++p) got.push_back(static_cast<char16_t>(*p));
    MemFree(text);
    ASSERT_TRUE(pack::Utf16FromUtf8(t.text, &want));
    EXPECT_EQ(want, got);
  }
  r = Qmbpack({"args", tagged, "--clear"});
  ASSERT_EQ(0, r.status) << r.err;
  // Clearing must also undo the padding, the two table lengths and the PE checksum to arrive at
  // these bytes.
  EXPECT_TRUE(before == ReadFile(tagged)) << "cleared: the file as signed";

  // Data appended after the signature, and a block appended before signing, are named.
  std::vector<uint8_t> appended = before;
  appended.insert(appended.end(), {'<', '|', 'x', '|', '>'});
  ASSERT_TRUE(WriteFile(dir_.File("after.exe"), appended));
  r = Qmbpack({"verify", dir_.File("after.exe")});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "5 bytes follow the certificate table")) << r.err;
  // `out` is unsigned, so this block goes behind the last section. Signing then puts the
  // certificate table after it, and the block ends up between the two.
  ASSERT_EQ(0, Qmbpack({"args", out, "--set", "/early"}).status);
  r = qmbpack_test::Run({"osslsigncode", "sign", "-certs", cert, "-key", key, "-in", out, "-out",
                         dir_.File("early.exe")});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  r = Qmbpack({"verify", dir_.File("early.exe")});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "lie between the last section and the certificate table")) << r.err;
}

// ---- names, blanks and the launcher found beside the tool -----------------------------------

TEST_P(Tool, NonAsciiNamesAndBlanksPassThroughEveryCommand) {
  // Covers a blank, Latin letters with accents, Greek and Chinese, so that a conversion through a
  // single 8-bit code page could not carry them all.
  const std::string folder = dir_.File("Pay load \xC3\xA9t\xC3\xA9");  // "Pay load été"
  fs::create_directories(fs::u8path(folder + "/sous dossier"));
  const std::string greek = folder + "/\xCE\xB1\xCE\xB2\xCE\xB3 \xE2\x82\xAC.txt";  // "αβγ €.txt"
  const std::string cjk = folder + "/sous dossier/\xE6\x96\x87\xE4\xBB\xB6.bin";  // "文件.bin"
  ASSERT_TRUE(WriteFile(greek, Bytes("alpha beta gamma\n")));
  ASSERT_TRUE(WriteFile(cjk, qmbpack_test::MixedBytes(5000, 2)));
  const std::string out = dir_.File("s\xC3\xA9tup with blanks.exe");
  const std::string launcher = dir_.File("lanceur \xC3\xA9.exe"),
                    map_file = dir_.File("ids map \xC3\xA9.txt");
  fs::copy_file(launcher_, fs::u8path(launcher));
  RunResult r =
      Qmbpack({"build", "--launcher", launcher, "--engine", engine_, "-o", out, "--folder", folder,
               "--entry", "fixed:1=" + license_, "--product-name", "Produit \xC3\xA9t\xC3\xA9",
               "--id-map", map_file, "--payload-dictionary", "1MiB"});
  ASSERT_EQ(0, r.status) << r.err;
  // Position 0 means that the output's name comes first on standard output, in the same UTF-8
  // bytes that were given.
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
  // No id map is passed to this extraction, so the files are named after their ids. They are
  // therefore recognised by their contents, and each of the two must turn up once.
  for (const auto& e : fs::directory_iterator(fs::u8path(unpacked))) {
    const std::vector<uint8_t> bytes = ReadFile(e.path().u8string());
    matched += bytes == ReadFile(greek) || bytes == ReadFile(cjk) ? 1 : 0;
  }
  EXPECT_EQ(2u, matched);
  // The value has quotes, blanks and a backslash directly before a letter outside ASCII. It must
  // come through the command line, which under Wine is a Windows one, without a change.
  r = Qmbpack({"version-args", out, "--set", "/dir=\"C:\\Program Files\\\xC3\x89t\xC3\xA9\""});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("/dir=\"C:\\Program Files\\\xC3\x89t\xC3\xA9\"\n", Qmbpack({"version-args", out}).out);
  // A missing file with a non-ASCII name is named as given.
  r = Qmbpack({"verify", dir_.File("\xC3\xB1o.exe")});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "\xC3\xB1o.exe\": no such file")) << r.err;
}

TEST_P(Tool, NonAsciiTextReachesATerminalAsWritten) {
  // On a terminal qmbpack.exe has a console (Wine's, on the terminal script(1) provides): its UTF-8
  // output goes to the console as UTF-16, and the console shows the same characters again.
  if (qmbpack_test::Run({"sh", "-c", "command -v script"}).status != 0)
    GTEST_SKIP() << "no script(1)";
  const std::string out = Built();
  const std::string text =
      "/lang=fran\xC3\xA7"
      "ais \xE2\x82\xAC \xE2\x9C\x93";  // "/lang=français € ✓"
  ASSERT_EQ(0, Qmbpack({"version-args", out, "--set", text}).status);
  // Builds a line for the shell, with the environment as assignments in front of the program.
  // Words are put in single quotes, so neither paths nor values may contain such a quote.
  std::string command = "LC_ALL=C.UTF-8";
  for (const auto& [name, value] : qmbpack_test::QmbpackEnvironment())
    command += " " + name + "='" + value + "'";
  for (const std::string& a : qmbpack_test::QmbpackCommand()) command += " '" + a + "'";
  // Runs two commands on the same terminal, one writing to standard output and one to standard
  // error, and `shown.out` holds what the terminal received from both. The exit status is not
  // checked, because the second command names a missing file and fails on purpose.
  const RunResult shown = qmbpack_test::Run({"script", "-qec",
                                             command + " version-args '" + out + "'; " + command +
                                                 " verify '" + dir_.File("n\xC3\xB6.exe") + "'",
                                             "/dev/null"});
  EXPECT_TRUE(Contains(shown.out, text)) << shown.out;
  EXPECT_TRUE(Contains(shown.out, "n\xC3\xB6.exe\": no such file")) << shown.out;  // standard error
}

// Installs a copy of the tool in a folder of its own, so the launcher can be found only by its
// position relative to the program. The folder's name has a blank, which the search has to cope
// with.
TEST_P(Tool, BuildTakesTheLauncherInstalledBesideTheTool) {
  // The installed layouts: bin/qmbpack with share/qmb/ beside bin/ on Linux, qmbpack.exe with
  // share\qmb\ beside it on Windows.
  const std::string tool = qmbpack_test::QmbpackCommand().back();
  const std::string root = dir_.File("in stalled");
  const std::string bin = OnWine() ? root : root + "/bin";
  const std::string name = fs::path(tool).filename().string();
  fs::create_directories(bin);
  fs::create_directories(root + "/share/qmb");
  fs::copy_file(tool, bin + "/" + name);
  fs::copy_file(launcher_, root + "/share/qmb/loader.exe");
  std::vector<std::string> command = qmbpack_test::QmbpackCommand();
  command.back() = bin + "/" + name;
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), command.begin(), command.end());
    return qmbpack_test::Run(args, qmbpack_test::QmbpackEnvironment());
  };
  const std::string out = dir_.File("setup.exe");
  // No --launcher is given, and the summary must say which one was used and that it was found
  // beside the tool.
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
  // The version query looks for the launcher as well, so a user can see which one a build would
  // take.
  EXPECT_TRUE(Contains(r.out, "launcher 9.0.0.0: ")) << r.out;  // the template's FileVersion
  // --launcher still wins.
  r = run({"build", "--launcher", launcher_, "--engine", engine_, "-o", out, "--entry",
           "1=" + license_});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "  launcher " + launcher_ + " (given)")) << r.out;

  // Without an installed launcher and without a build tree's pointer file: one line, exit 1.
  fs::remove(root + "/share/qmb/loader.exe");
  r = run({"build", "--engine", engine_, "-o", dir_.File("none.exe"), "--entry", "1=" + license_});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Lines(r.err)) << r.err;
  EXPECT_TRUE(Contains(r.err, "no --launcher given, and no launcher at")) << r.err;
  // The build must give up before it creates its output.
  EXPECT_FALSE(fs::exists(dir_.File("none.exe")));
  EXPECT_TRUE(Contains(run({"--version"}).out, "launcher: none found"));
}

// ---- output only when complete ------------------------------------------------------------------

TEST_P(Tool, AnInterruptedBuildLeavesNoFile) {
  // Enough data that the build is still compressing when the interruption comes.
  ASSERT_TRUE(WriteFile(payload_ + "/big.bin", qmbpack_test::MixedBytes(48u << 20, 11)));
  std::vector<std::string> args = qmbpack_test::QmbpackCommand();
  // The default dictionaries are used, so that with 48 MiB of data the build takes long enough to
  // be caught in the middle.
  const std::vector<std::string> build = BuildArgs(dir_.File("setup.exe"), true);
  args.insert(args.end(), build.begin(), build.end());
  const auto env = qmbpack_test::QmbpackEnvironment();
  struct Case {
    const char* what;
    bool ignored;  // SIGINT ignored when qmbpack starts (nohup, a background job): POSIX only
  };
  for (const Case& c :
       {Case{"interrupted", false}, Case{"SIGINT ignored at start stays ignored", true}}) {
    if (c.ignored && OnWine()) continue;
    SCOPED_TRACE(c.what);
    // The checks below ask whether this file exists, so one from an earlier round must not be
    // left.
    fs::remove(dir_.File("setup.exe"));
    const pid_t child = fork();
    if (child == 0) {
      // The child has no terminal and shares none of the test's streams, so its output cannot mix
      // with the test's.
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      // An ignored signal stays ignored across execv, whereas a handler would be reset. The tool
      // therefore starts just as it would under nohup.
      if (c.ignored) signal(SIGINT, SIG_IGN);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // No search through PATH takes place, so the first element must be a full path. The call
      // returns only if it fails.
      execv(argv[0], argv.data());
      // Leaves without running the exit handlers and flushing the buffers that the child copied
      // from the test process.
      _exit(127);
    }
    ASSERT_GT(child, 0);
    // Wait until the temporary file exists, then interrupt: SIGINT on Linux; under Wine the same
    // signal reaches qmbpack.exe as a Ctrl-C console control event.
    bool started = false;
    // Waits up to 1200 x 50 ms, or 60 seconds. The temporary file is the sign that the build is
    // writing, and a signal sent earlier would not test the clean-up.
    for (int i = 0; i < 1200 && !started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      started = !qmbpack_test::TemporaryFiles(dir_.path()).empty();
    }
    EXPECT_TRUE(started);
    if (OnWine()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The signal must have no effect here, so the build runs to its end and leaves a setup
    // executable that verifies.
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(0, Qmbpack({"verify", dir_.File("setup.exe")}).status);
    } else if (OnWine()) {
      // Ctrl-C ends qmbpack.exe with STATUS_CONTROL_C_EXIT (0xC000013A), whose low byte becomes
      // the exit status.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x3A) << status;
      EXPECT_FALSE(fs::exists(dir_.File("setup.exe")));
      // The file was deleted while still open; it goes when the ended process's handle is closed.
      for (int i = 0; i < 40 && !qmbpack_test::TemporaryFiles(dir_.path()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } else {
      // The process must end by the signal itself and not with an ordinary exit code, so that a
      // calling shell can see the interruption. Its temporary file has to be gone all the same.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
      EXPECT_FALSE(fs::exists(dir_.File("setup.exe")));
    }
    EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());
  }
}

// Progress belongs on a terminal, where it can be watched. Scripts and logs read standard error
// and must find nothing there when a build succeeds.
TEST_P(Tool, ProgressOnlyOnATerminal) {
  ASSERT_TRUE(WriteFile(payload_ + "/big.bin", qmbpack_test::MixedBytes(4u << 20, 5)));
  // Without a terminal: nothing on standard error, for a pipe and for the null device alike.
  const RunResult quiet = Qmbpack(BuildArgs(dir_.File("quiet.exe")));
  ASSERT_EQ(0, quiet.status);
  EXPECT_EQ("", quiet.err);
  std::string to_null;
  // The words are put in single quotes for the shell, since the temporary folder's path may
  // contain characters that it would interpret.
  for (const std::string& a : qmbpack_test::QmbpackCommand()) to_null += "'" + a + "' ";
  for (const std::string& a : BuildArgs(dir_.File("null.exe"))) to_null += " '" + a + "'";
  EXPECT_EQ(0, qmbpack_test::Run({"sh", "-c", to_null + " 2>/dev/null"},
                                 qmbpack_test::QmbpackEnvironment())
                   .status);

  // A terminal is a Linux matter: Wine's console on a terminal is not what a Windows user has.
  if (OnWine()) return;
  struct Case {
    const char* flag;
    bool progress, summary, each_file;
  };
  // --quiet turns off both progress and summary. --verbose keeps the summary and gives one line
  // for each file in place of the progress display.
  const Case cases[] = {
      {"", true, true, false}, {"--quiet", false, false, false}, {"--verbose", false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    std::string command = QMBPACK_BIN;
    for (const std::string& a : BuildArgs(dir_.File("tty.exe"))) command += " '" + a + "'";
    command += std::string(" ") + c.flag;
    // script(1) gives the command a terminal; what the terminal showed comes out on its output.
    const RunResult r = qmbpack_test::Run({"script", "-qec", command, "/dev/null"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    // Three separate parts of the progress line: the name of the container, the speed and the time
    // left. Each must be there or be missing according to the flag.
    EXPECT_EQ(c.progress, Contains(r.out, "payload: ")) << r.out;
    EXPECT_EQ(c.progress, Contains(r.out, "/s, ")) << r.out;
    EXPECT_EQ(c.progress, Contains(r.out, " left")) << r.out;
    EXPECT_EQ(c.summary, Contains(r.out, "tty.exe: ")) << r.out;
    for (const auto& [id, path] : IdMap()) {
      // Takes the payload folder off again, which gives the name as the tool prints it. The line
      // ends in \r\n because a terminal turns each newline written to it into these two
      // characters.
      const std::string line =
          id + " " + (path == license_ ? license_ : path.substr(payload_.size() + 1)) + "\r\n";
      EXPECT_EQ(c.each_file, Contains(r.out, line)) << line << r.out;
    }
  }
}

}  // namespace
