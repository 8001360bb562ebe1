// qmbpack as a user runs it: each command's main path and its refusals, the defaults of a built
// setup executable read back with the launcher's own reader, the round trip build -> info ->
// verify -> extract, damage that verify must name, the appended block and the Arguments value
// changed and changed back, signed files, an interrupted build, and progress only on a terminal.
// Hostile files: texts that would steer a terminal or break JSON, a payload of very many entries
// (memory stays flat), a version resource of very many strings, an exception that escapes.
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
using qmbpack_test::Qmbpack;
using qmbpack_test::ReadFile;
using qmbpack_test::RunResult;
using qmbpack_test::WriteFile;

constexpr char kPackageId[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the reader finds in the container at `offset` of `path`.
struct ReadBack {
  DWORD open = 0;
  ContainerHeader header{};
  std::vector<EntryHeader> entries;
};
ReadBack ReadContainer(const std::string& path, uint32_t offset) {
  ReadBack r;
  ContainerReader* reader = ReaderCreate();
  const std::u16string wide = qmbtest::WideFromUtf8(path);
  r.open = ReaderOpen(reader, wide.c_str(), offset);
  if (r.open == 0) {
    r.header = reader->Header;
    EntryHeader h;
    while (ReaderReadEntryHeader(reader, &h) == 0 && ReaderSkipEntry(reader, &h) == 0) r.entries.push_back(h);
  }
  ReaderDestroy(reader);
  return r;
}

const pack::PeSection* Section(const pack::PeImage& image, const std::string& name) {
  for (const pack::PeSection& s : image.sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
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
    ASSERT_TRUE(WriteFile(payload_ + "/empty.dat", {}));
    ASSERT_TRUE(WriteFile(payload_ + "/bin/tool.dll", qmbpack_test::MakeVersioned(0x0002000100000007ull, 0x0002000000000000ull)));
    ASSERT_TRUE(WriteFile(payload_ + "/data/mixed.bin", qmbpack_test::MixedBytes(300000, 3)));
    // Pseudo-random bytes that do not compress: the setup executable exceeds 64 KiB.
    std::vector<uint8_t> noise(80000);
    uint32_t x = 99;
    for (uint8_t& b : noise) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 23);
    }
    ASSERT_TRUE(WriteFile(payload_ + "/data/noise.bin", noise));
    const timespec times[2] = {{1600000000, 0}, {1650000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, engine_.c_str(), times, 0));
  }

  // The build command line with small dictionaries unless `defaults`.
  std::vector<std::string> BuildArgs(const std::string& output, bool defaults = false) const {
    std::vector<std::string> args = {"build", "--launcher", launcher_, "--engine", engine_, "-o", output,
                                     "--folder", payload_, "--entry", "fixed:1=" + license_,
                                     "--package-id", kPackageId, "--id-map", dir_.File("ids.txt")};
    if (!defaults) {
      args.insert(args.end(), {"--engine-dictionary", "1MiB", "--payload-dictionary", "1MiB"});
    }
    return args;
  }

  std::string Built(const std::string& name = "setup.exe") {
    const std::string out = dir_.File(name);
    const RunResult r = Qmbpack(BuildArgs(out));
    EXPECT_EQ(0, r.status) << r.err;
    return out;
  }

  // The payload's files by id, from the id map.
  std::map<std::string, std::string> IdMap() const {
    std::map<std::string, std::string> map;
    std::istringstream in(std::string(reinterpret_cast<const char*>(ReadFile(dir_.File("ids.txt")).data()),
                                      ReadFile(dir_.File("ids.txt")).size()));
    std::string id, path;
    while (std::getline(in, id, '\t') && std::getline(in, path)) {
      map[id] = path == license_ ? license_ : payload_ + "/" + path;
    }
    return map;
  }

  qmbtest::TempDir dir_;
  std::string launcher_, engine_, license_, payload_;
};

// ---- build: the defaults of the layout ----------------------------------------------------------

TEST_F(Tool, BuildFollowsTheLayoutOfASetupExecutable) {
  const std::string out = dir_.File("setup.exe");
  const RunResult r = Qmbpack(BuildArgs(out, true));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);  // quiet: standard error is no terminal here
  const std::vector<uint8_t> file = ReadFile(out);
  pack::PeImage image;
  ASSERT_EQ("", pack::ParsePe(file, &image));
  EXPECT_EQ("", pack::VerifyPeChecksum(file));
  ASSERT_EQ(5u, image.sections.size());
  const pack::PeSection& stub = image.sections[3];
  const pack::PeSection& arch = image.sections[4];
  EXPECT_EQ(".qmbstub", stub.name);
  EXPECT_EQ(".qmbarch", arch.name);
  EXPECT_EQ(0x42000040u, stub.characteristics);
  EXPECT_EQ(0x42000040u, arch.characteristics);
  EXPECT_EQ(arch.pointer_to_raw_data + arch.size_of_raw_data, file.size());

  const ReadBack engine = ReadContainer(out, stub.pointer_to_raw_data);
  const ReadBack payload = ReadContainer(out, arch.pointer_to_raw_data);
  ASSERT_EQ(0u, engine.open);
  ASSERT_EQ(0u, payload.open);
  const uint8_t* e = file.data() + stub.pointer_to_raw_data;
  const uint8_t* p = file.data() + arch.pointer_to_raw_data;
  EXPECT_EQ(stub.virtual_size, ReadLe32(e + 32));  // VirtualSize = ContainerLength
  EXPECT_EQ(0x5D, e[72]);
  EXPECT_EQ(64u << 20, ReadLe32(e + 73));
  EXPECT_EQ(0x5D, p[72]);
  EXPECT_EQ(16u << 20, ReadLe32(p + 73));
  pack::Guid package{};
  ASSERT_EQ("", pack::ParseGuid(kPackageId, &package));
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
  EXPECT_EQ(pack::FileTimeFromUnix(1650000000, 0), ReadLe64(eh.LastWriteTime));
  EXPECT_EQ(ReadFile(engine_).size(), ReadLe64(eh.DataSize));

  // The fixed-pattern entry first with attributes 5, the folder's files after it with 0; the
  // versioned file carries its versions.
  ASSERT_EQ(6u, payload.entries.size());
  EXPECT_EQ(0xFFFFFFFFFFFF0001ull, ReadLe64(payload.entries[0].EntryId));
  EXPECT_EQ(5u, ReadLe32(payload.entries[0].Attributes));
  const std::map<std::string, std::string> ids = IdMap();
  int versioned = 0;
  for (size_t i = 1; i < payload.entries.size(); ++i) {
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
  EXPECT_EQ(1, versioned);
  EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());
}

// ---- the round trip -----------------------------------------------------------------------------

TEST_F(Tool, RoundTripGivesBackEveryFileByteForByte) {
  const std::string out = Built();
  RunResult r = Qmbpack({"verify", out});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(Contains(r.out, "verified: engine container 1 entry, payload container 6 entries, PE checksum valid"))
      << r.out;

  r = Qmbpack({"info", out});
  EXPECT_EQ(0, r.status) << r.err;
  for (const char* part : {"PE checksum: stored", "(valid)", "signed: no", ".qmbstub", ".qmbarch",
                           "CheckBlock", "dictionary 1.00 MiB", "entries: 6", "FFFFFFFFFFFF0001",
                           "(= ContainerLength)", "PackageCode", kPackageId, "appended argument block: none",
                           "2.1.0.7"}) {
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
  EXPECT_EQ('}', r.out[r.out.size() - 2]);

  const std::string folder = dir_.File("out");
  fs::create_directories(folder);
  r = Qmbpack({"extract", out, "--all", "-d", folder});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(6u, Lines(r.out));
  const std::map<std::string, std::string> ids = IdMap();
  ASSERT_EQ(6u, ids.size());
  for (const auto& [id, original] : ids) {
    EXPECT_EQ(ReadFile(original), ReadFile(folder + "/" + id + ".bin")) << original;
  }
  r = Qmbpack({"extract", out, "--container", "engine", "--id", "FFFFFFFFFFFF000F", "-o", dir_.File("engine.dll")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(ReadFile(engine_), ReadFile(dir_.File("engine.dll")));
  struct stat st;
  ASSERT_EQ(0, stat(dir_.File("engine.dll").c_str(), &st));
  EXPECT_EQ(1650000000, st.st_mtime);  // the entry's last-write time
  EXPECT_TRUE(qmbpack_test::TemporaryFiles(folder).empty());
  EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());
}

// ---- refusals -----------------------------------------------------------------------------------

TEST_F(Tool, BuildRefusesBadInputWithOneLineAndNoOutput) {
  const std::string setup = Built("other.exe");
  std::vector<uint8_t> wide_pe = qmbpack_test::MakeLauncher();
  wide_pe[0x80 + 24] = 0x0B, wide_pe[0x80 + 25] = 0x02;  // PE32+ magic
  ASSERT_TRUE(WriteFile(dir_.File("wide.exe"), wide_pe));
  std::vector<uint8_t> crowded = qmbpack_test::MakeLauncher();
  crowded[0x80 + 24 + 0xE0 + 3 * 40 + 10] = 1;  // behind the section table
  ASSERT_TRUE(WriteFile(dir_.File("crowded.exe"), crowded));
  ASSERT_TRUE(WriteFile(dir_.File("noexport.dll"), qmbpack_test::MakeEngine("QmbMainW")));
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>*)> change;
    std::string message;
  };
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
  const Case cases[] = {
      {"missing launcher", [&](auto* a) { set(a, "--launcher", dir_.File("none.exe")); }, "none.exe\": no such file"},
      {"launcher not a PE", [&](auto* a) { set(a, "--launcher", license_); }, "license.txt\": not a PE file"},
      {"64-bit launcher", [&](auto* a) { set(a, "--launcher", dir_.File("wide.exe")); }, "wide.exe\": not a 32-bit launcher"},
      {"DLL as launcher", [&](auto* a) { set(a, "--launcher", engine_); }, "QMB.DLL\": not a 32-bit launcher: it is a DLL"},
      {"no room for the sections", [&](auto* a) { set(a, "--launcher", dir_.File("crowded.exe")); },
       "crowded.exe\": the bytes behind its section table are in use"},
      {"sections already present", [&](auto* a) { set(a, "--launcher", setup); }, "other.exe\": already has a .qmbstub section"},
      {"missing engine", [&](auto* a) { set(a, "--engine", dir_.File("none.dll")); }, "none.dll\": no such file"},
      {"engine not a DLL", [&](auto* a) { set(a, "--engine", launcher_); }, "loader.exe\": not an engine library: it is not a DLL"},
      {"engine without the export", [&](auto* a) { set(a, "--engine", dir_.File("noexport.dll")); },
       "noexport.dll\": not an engine library: it does not export _QmbMainW@8"},
      {"bad id", [&](auto* a) { a->insert(a->end(), {"--entry", "xyz=" + license_}); }, "license.txt\": bad entry id \"xyz\""},
      {"no file", [&](auto* a) { a->insert(a->end(), {"--entry", "12="}); }, "give ID=FILE"},
      {"duplicate id", [&](auto* a) { a->insert(a->end(), {"--entry", "0x1=" + engine_, "--entry", "1=" + launcher_}); },
       "loader.exe\": entry id 0000000000000001 is already taken by \"" + engine_ + "\""},
      {"duplicate of a folder file", [&](auto* a) { a->insert(a->end(), {"--entry", "F83B0E52294130E1=" + engine_}); },
       "a.txt\": entry id F83B0E52294130E1 is already taken"},
      {"missing payload file", [&](auto* a) { a->insert(a->end(), {"--entry", "7=" + dir_.File("gone.bin")}); },
       "gone.bin\": no such file"},
      {"missing folder", [&](auto* a) { a->insert(a->end(), {"--folder", dir_.File("nowhere")}); }, "nowhere\": no such folder"},
      {"value too long", [&](auto* a) { a->insert(a->end(), {"--product-name", long64}); },
       "--product-name: 64 characters, but the ProductName slot of \"" + launcher_ + "\" holds at most 63"},
      {"arguments too long", [&](auto* a) { a->insert(a->end(), {"--arguments", long64}); },
       "--arguments: 64 characters, but the Arguments slot"},
      {"bad product code", [&](auto* a) { a->insert(a->end(), {"--product-code", "{1234}"}); },
       "--product-code \"{1234}\": a GUID has the form"},
      {"bad package id", [&](auto* a) { set(a, "--package-id", "zzz"); }, "--package-id \"zzz\""},
      {"output folder missing", [&](auto* a) { set(a, "-o", dir_.File("none/setup.exe")); },
       "setup.exe\": its folder does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = BuildArgs(dir_.File("setup.exe"));
    c.change(&args);
    const RunResult r = Qmbpack(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(0u, r.err.find("qmbpack: ")) << r.err;
    EXPECT_FALSE(fs::exists(dir_.File("setup.exe")));
    EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());
  }
}

TEST_F(Tool, UsageErrorsExitWithTwo) {
  const std::string out = Built();
  std::vector<std::string> build = BuildArgs(dir_.File("x.exe"));
  auto with = [&build](std::vector<std::string> extra) {
    std::vector<std::string> a = build;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--bogus"},
      {"build"},
      {"build", "--launcher", launcher_, "--engine", engine_},
      with({"--level", "12"}),
      with({"--payload-dictionary", "big"}),
      with({"--engine-dictionary", "1KiB"}),
      with({"--no-such-option"}),
      {"info"},
      {"info", out, "extra"},
      {"list", out, "--container", "both"},
      {"extract", out},
      {"extract", out, "--all", "--id", "1"},
      {"extract", out, "--all", "-o", dir_.File("one.bin")},
      {"verify"},
      {"args", out, "--set", "x", "--clear"},
      {"args", out, "--set", "x", "--form", "latin1"},
      {"version-args", out, "--set", "x", "--clear"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    const RunResult r = Qmbpack(args);
    EXPECT_EQ(2, r.status) << joined << "\n" << r.err;
    EXPECT_NE("", r.err) << joined;
  }
  EXPECT_FALSE(fs::exists(dir_.File("x.exe")));
}

TEST_F(Tool, EveryCommandHasHelp) {
  for (const char* command : {"", "build", "info", "list", "extract", "verify", "args", "version-args"}) {
    std::vector<std::string> args;
    if (*command) args.push_back(command);
    args.push_back("--help");
    const RunResult r = Qmbpack(args);
    EXPECT_EQ(0, r.status) << command;
    EXPECT_TRUE(Contains(r.out, "Usage")) << command;
    EXPECT_TRUE(Contains(r.out, "Exit codes")) << command;
  }
  const RunResult r = Qmbpack({"--version"});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(Contains(r.out, "qmbpack "));
}

// ---- list and extract ---------------------------------------------------------------------------

TEST_F(Tool, ListAndExtractOneContainer) {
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

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"list", launcher_}, "loader.exe\": has no .qmbarch section"},
      {{"list", dir_.File("none.exe")}, "none.exe\": no such file"},
      {{"list", license_}, "license.txt\": not a PE file"},
      {{"extract", out, "--id", "1234", "-d", dir_.path()}, "the payload container has no entry 0000000000001234"},
      {{"extract", out, "--id", "zz"}, "--id: bad entry id \"zz\""},
      {{"extract", out, "--all", "-d", dir_.File("nowhere")}, "nowhere\": no such folder"},
  };
  for (const Case& c : cases) {
    r = Qmbpack(c.args);
    EXPECT_EQ(1, r.status) << c.message;
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_.File("0000000000001234.bin")));
  EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());
}

// ---- verify -------------------------------------------------------------------------------------

TEST_F(Tool, VerifyNamesDamageInEitherContainerAndCutFiles) {
  const std::string out = Built();
  const std::vector<uint8_t> good = ReadFile(out);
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
  };
  auto flip = [](size_t at) { return [at](std::vector<uint8_t>* f) { (*f)[at] ^= 0x01; }; };
  const Case cases[] = {
      {"engine FormatVersion", flip(s + 20), true, "engine container: its FormatVersion is 0x00090038"},
      {"engine CheckBlock", flip(s + 66), true, "engine container: its CheckBlock words do not match"},
      {"engine stream, early", flip(s + 90), true, "engine container: "},
      {"engine stream, middle", flip(s + s_len / 2), true, "engine container: "},
      {"engine stream, last byte", flip(s + s_len - 1), true, "engine container: "},
      {"engine ContainerLength", flip(s + 32), true, "engine container: the end marker ends at container offset"},
      {"payload Magic", flip(a + 16), true, "payload container: its Magic is not \"kpa3\""},
      {"payload stream, early", flip(a + 80), true, "payload container: "},
      {"payload stream, middle", flip(a + a_len / 2), true, "payload container: "},
      {"payload stream, last byte", flip(a + a_len - 1), true, "payload container: "},
      {"payload ContainerLength beyond its section", [&](auto* f) { (*f)[a + 34] ^= 0x10; }, true,
       "is larger than its section's raw data"},
      {"payload ContainerStamp (no reader looks at it)", flip(a + 3), false, "its PE checksum is"},
      {"zero fill behind the payload", flip(a + a_len + 1), false, "its PE checksum is"},
      {"cut inside the payload", [&](auto* f) { f->resize(a + a_len / 2); }, false, "it was cut short"},
      {"one byte short", [](auto* f) { f->pop_back(); }, false, "it was cut short"},
      {"cut inside the engine", [&](auto* f) { f->resize(s + 100); }, false, "it was cut short"},
      {"data behind the sections", [](auto* f) { f->insert(f->end(), {'j', 'u', 'n', 'k'}); }, true,
       "4 bytes behind its last section are not an appended argument block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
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
  // A truncation at every 4 KiB of the file is caught.
  for (size_t cut = 4096; cut < good.size(); cut += 4096) {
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
  auto tail = [&](const unsigned char* q, unsigned lo, unsigned hi) { return q < end && *q >= lo && *q <= hi; };
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) { p += 1; continue; }
    if (c >= 0xC2 && c <= 0xDF && tail(p + 1, 0x80, 0xBF)) { p += 2; continue; }
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (c >= 0xE0 && c <= 0xEF && tail(p + 1, lo, hi) && tail(p + 2, 0x80, 0xBF)) { p += 3; continue; }
    const unsigned lo4 = c == 0xF0 ? 0x90 : 0x80, hi4 = c == 0xF4 ? 0x8F : 0xBF;
    if (c >= 0xF0 && c <= 0xF4 && tail(p + 1, lo4, hi4) && tail(p + 2, 0x80, 0xBF) && tail(p + 3, 0x80, 0xBF)) {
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
    if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return i;
    }
  }
  return std::string::npos;
}

TEST(ToolText, FileTextsAreEscapedForTheTerminalAndForJson) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;     // as they stand in the file (or as UTF-8 from UTF-16)
    std::string terminal;  // what the text output shows
    std::string json;      // between the quotes of the JSON string
  };
  const Case cases[] = {
      {"plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x1B[2J", "\\x1B[2J", "\\u001b[2J"},                        // clears the screen
      {"\x1B]0;title\x07", "\\x1B]0;title\\x07", "\\u001b]0;title\\u0007"},  // sets the title, BEL
      {"tab\there\nline\r", "tab\\x09here\\x0Aline\\x0D", "tab\\there\\nline\\r"},
      {"del\x7F", "del\\x7F", "del\\u007f"},
      {"csi\xC2\x9B" "2J", "csi\\u009B2J", "csi\\u009b2J"},        // C1 as a code point
      {"nel\xC2\x85", "nel\\u0085", "nel\\u0085"},
      {std::string("nul\0x", 5), "nul\\x00x", "nul\\u0000x"},
      {"\x9B" "2J", "\\x9B2J", fffd + "2J"},                         // a lone 8-bit CSI byte
      {"\xFF\xFE", "\\xFF\\xFE", fffd + fffd},
      {"\xC0\xAF", "\\xC0\\xAF", fffd + fffd},                       // overlong '/'
      {"\xED\xA0\x80", "\\xED\\xA0\\x80", fffd + fffd + fffd},       // a surrogate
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

TEST(ToolGuard, AnEscapingExceptionIsOneLineAndExitOne) {
  struct Case {
    const char* what;
    std::function<int()> command;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"out of memory", []() -> int { throw std::bad_alloc(); }, 1, "qmbpack: not enough memory\n"},
      {"a standard exception", []() -> int { throw std::length_error("vector::reserve"); }, 1,
       "qmbpack: unexpected failure: vector::reserve\n"},
      {"anything else", []() -> int { throw 42; }, 1, "qmbpack: unexpected failure\n"},
      {"no exception", [] { return 2; }, 2, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const int status = qmbpack::RunGuarded(c.command);
    EXPECT_EQ(c.status, status) << c.what;
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr()) << c.what;
  }
}

TEST_F(Tool, HostileTextsNeverReachTheTerminalAndJsonStaysValid) {
  const std::string out = dir_.File("hostile.exe");
  std::vector<std::string> args = BuildArgs(out);
  args.insert(args.end(), {"--product-name", "\x1B[2J\x1B]0;owned\x07", "--company-name", "csi\xC2\x9B" "31m",
                           "--arguments", "/x\x1B[1m"});
  RunResult r = Qmbpack(args);
  ASSERT_EQ(0, r.status) << r.err;
  r = Qmbpack({"args", out, "--set", "/bell\x07\x7F"});
  ASSERT_EQ(0, r.status) << r.err;
  // A section name of raw bytes that are neither text nor UTF-8, and a lone surrogate in a value.
  std::vector<uint8_t> file = ReadFile(out);
  const char name[8] = {'\x1B', '[', '2', 'J', '\x9B', '\xFF', '\x07', '\xC3'};
  std::copy(name, name + 8, file.begin() + 0x80 + 24 + 0xE0 + 40);  // the second section, .rsrc
  pack::VersionNode node;
  ASSERT_EQ("", pack::FindVersionNode(file, {u"StringFileInfo", u"000004b0", u"FileDescription"}, &node));
  file[node.value_offset] = 0x00, file[node.value_offset + 1] = 0xD8;
  ASSERT_TRUE(WriteFile(out, file));

  const std::vector<std::vector<std::string>> commands = {
      {"info", out}, {"info", "--json", out}, {"args", out}, {"version-args", out}, {"list", out}, {"verify", out},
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
  for (const char* part : {"\\x1B[2J\\x9B\\xFF\\x07\\xC3", "\"\\x1B[2J\\x1B]0;owned\\x07\"", "\"csi\\u009B31m\"",
                           "\"/x\\x1B[1m\"", ": \"/bell\\x07\\x7F\"", "\"\xEF\xBF\xBD\""}) {
    EXPECT_TRUE(Contains(outputs["info"], part)) << part << "\n" << outputs["info"];
  }
  for (const char* part : {"\"name\": \"\\u001b[2J\xEF\xBF\xBD\xEF\xBF\xBD\\u0007\xEF\xBF\xBD\"",
                           "\"ProductName\": \"\\u001b[2J\\u001b]0;owned\\u0007\"",
                           "\"CompanyName\": \"csi\\u009b31m\"", "\"text\": \"/bell\\u0007\\u007f\""}) {
    EXPECT_TRUE(Contains(outputs["info --json"], part)) << part << "\n" << outputs["info --json"];
  }
  EXPECT_EQ("utf8: /bell\\x07\\x7F\n", outputs["args"]);
  EXPECT_EQ("/x\\x1B[1m\n", outputs["version-args"]);
}

TEST_F(Tool, AVersionResourceOfManyStringsIsReadWhole) {
  // About 1,800 strings fill the 64 KiB a version resource can have; every one is shown.
  constexpr size_t kStrings = 1800;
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
  EXPECT_TRUE(Contains(r.out, "\n  X" + std::to_string(kStrings) + " ")) << r.out.substr(r.out.size() - 500);
}

// Runs qmbpack under GNU time, which forks it from a small process of its own, so that the peak
// resident set it reports is qmbpack's alone (a child forked from the test would start with the
// test's). ASan's quarantine is switched off: it would keep every freed block.
RunResult QmbpackPeak(const std::vector<std::string>& args, long* peak_kib) {
  std::vector<std::string> all = {"/usr/bin/time", "-f", "peak-kib %M", QMBPACK_BIN};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = qmbpack_test::Run(all, {{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
  const size_t at = r.err.rfind("peak-kib ");
  *peak_kib = at == std::string::npos ? -1 : std::stol(r.err.substr(at + 9));
  if (at != std::string::npos) r.err.erase(at);
  return r;
}

// A payload of very many empty entries, the shape of an entry-count bomb: every command walks it
// as a stream, so memory does not grow with the count. Peak memory is compared against the same
// command on a payload of few such entries.
TEST_F(Tool, AnEntryCountBombIsWalkedAsAStream) {
  ASSERT_EQ(0, access("/usr/bin/time", X_OK)) << "GNU time (package time) is needed";
  auto bomb = [&](size_t count, const std::string& name) {
    pack::SetupRequest request;
    request.launcher_path = launcher_;
    pack::FileFacts facts;
    EXPECT_EQ("", pack::ReadFileFacts(engine_, &facts));
    request.engine = pack::EntryFromFile(ENGINE_ENTRY_ID, engine_, 5, facts);
    request.payload.resize(count);
    for (size_t i = 0; i < count; ++i) request.payload[i].id = i + 1;
    EXPECT_EQ("", pack::ParseGuid(kPackageId, &request.package_id));
    pack::DefaultContainerOptions(request.package_id, &request.engine_options, &request.payload_options);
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
    EXPECT_LT(many_kib - few_kib, 2 * 1024) << few_kib << " KiB for 500 entries, " << many_kib << " for "
                                            << kMany;
  }
}

// ---- args and version-args ----------------------------------------------------------------------

TEST_F(Tool, ArgsSetReplaceAndClearTheAppendedBlock) {
  const std::string out = Built();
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
  const Case cases[] = {
      {"utf8", "/lang=fran\xC3\xA7" "ais /S", 3 + 2 + 18 + 2},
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
    EXPECT_EQ(original.size() + c.block, file.size());
    EXPECT_EQ("", pack::VerifyPeChecksum(file));
    // The launcher's own scan over the file's tail finds the text.
    uint64_t offset = 0, size = 0;
    ASSERT_TRUE(pack::AppendedWindow(file.size(), &offset, &size));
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
  EXPECT_EQ(original, ReadFile(out));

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
      {{"args", out, "--set", "a <| b"}, "--set: the text holds the opening marker \"<|\" at character 3"},
      {{"args", out, "--set", "caf\xC3\xA9", "--form", "ansi"}, "cannot be represented in ANSI form"},
      {{"args", out, "--set", "\xC3"}, "--set: the text is not valid UTF-8"},
      {{"args", dir_.File("junk.exe"), "--set", "x"}, "1 bytes behind its last section are not an appended argument block"},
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

TEST_F(Tool, ArgsRefusesAFileTheLauncherWouldNotScan) {
  // A payload so small that the setup executable stays below 64 KiB.
  const std::string out = dir_.File("tiny.exe");
  RunResult r = Qmbpack({"build", "--launcher", launcher_, "--engine", engine_, "-o", out, "--entry",
                         "1=" + license_, "--engine-dictionary", "64KiB", "--payload-dictionary", "64KiB"});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_LT(ReadFile(out).size(), 65536u);
  r = Qmbpack({"args", out, "--set", "/x"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "the launcher looks for an argument block only in files of 65,536 bytes or more"))
      << r.err;
}

TEST_F(Tool, VersionArgsShowAndSetTheArgumentsSlot) {
  const std::string out = Built();
  const std::vector<uint8_t> original = ReadFile(out);
  RunResult r = Qmbpack({"version-args", out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("\n", r.out);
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
  r = Qmbpack({"version-args", out, "--set", longest + "a"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "Arguments: 64 characters, its slot holds at most 63")) << r.err;
  EXPECT_EQ(longest + "\n", Qmbpack({"version-args", out}).out);
  r = Qmbpack({"version-args", out, "--clear"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(original, ReadFile(out));

  r = Qmbpack({"version-args", license_});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "license.txt\": not a PE file")) << r.err;
}

// ---- signed files -------------------------------------------------------------------------------

TEST_F(Tool, SignedFilesAreAcceptedShownAndLeftAlone) {
  if (qmbpack_test::Run({"sh", "-c", "command -v osslsigncode && command -v openssl"}).status != 0) {
    GTEST_SKIP() << "osslsigncode or openssl is not installed";
  }
  const std::string out = Built();
  const std::string key = dir_.File("key.pem"), cert = dir_.File("cert.pem");
  RunResult r = qmbpack_test::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                   "-subj", "/CN=qmbpack test", "-keyout", key, "-out", cert});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string signed_exe = dir_.File("signed.exe");
  r = qmbpack_test::Run({"osslsigncode", "sign", "-certs", cert, "-key", key, "-in", out, "-out", signed_exe});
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
  r = Qmbpack({"args", signed_exe, "--set", "/S"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "is signed, and its certificate table must stay the last thing in the file")) << r.err;
  r = Qmbpack({"version-args", signed_exe, "--set", "/S"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "would invalidate the signature")) << r.err;
  EXPECT_EQ(before, ReadFile(signed_exe));

  // Data appended after the signature, and a block appended before signing, are named.
  std::vector<uint8_t> appended = before;
  appended.insert(appended.end(), {'<', '|', 'x', '|', '>'});
  ASSERT_TRUE(WriteFile(dir_.File("after.exe"), appended));
  r = Qmbpack({"verify", dir_.File("after.exe")});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "5 bytes follow the certificate table")) << r.err;
  ASSERT_EQ(0, Qmbpack({"args", out, "--set", "/early"}).status);
  r = qmbpack_test::Run({"osslsigncode", "sign", "-certs", cert, "-key", key, "-in", out, "-out", dir_.File("early.exe")});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  r = Qmbpack({"verify", dir_.File("early.exe")});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(Contains(r.err, "lie between the last section and the certificate table")) << r.err;
}

// ---- output only when complete ------------------------------------------------------------------

TEST_F(Tool, AnInterruptedBuildLeavesNoFile) {
  // Enough data that the build is still compressing when the signal comes.
  ASSERT_TRUE(WriteFile(payload_ + "/big.bin", qmbpack_test::MixedBytes(48u << 20, 11)));
  std::vector<std::string> args = BuildArgs(dir_.File("setup.exe"), true);
  args.insert(args.begin(), QMBPACK_BIN);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // Wait until the temporary file exists, then interrupt.
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = !qmbpack_test::TemporaryFiles(dir_.path()).empty();
  }
  EXPECT_TRUE(started);
  kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_FALSE(fs::exists(dir_.File("setup.exe")));
  EXPECT_TRUE(qmbpack_test::TemporaryFiles(dir_.path()).empty());
}

TEST_F(Tool, ProgressOnlyOnATerminal) {
  if (qmbpack_test::Run({"sh", "-c", "command -v script"}).status != 0) GTEST_SKIP() << "no script(1)";
  ASSERT_TRUE(WriteFile(payload_ + "/big.bin", qmbpack_test::MixedBytes(4u << 20, 5)));
  std::string command = QMBPACK_BIN;
  for (const std::string& a : BuildArgs(dir_.File("tty.exe"))) command += " '" + a + "'";
  // script(1) gives the command a terminal; what the terminal showed comes out on its output.
  const RunResult r = qmbpack_test::Run({"script", "-qec", command, "/dev/null"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "payload: ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "/s, ")) << r.out;
  EXPECT_TRUE(Contains(r.out, " left")) << r.out;
  // Without a terminal: nothing on standard error.
  const RunResult quiet = Qmbpack(BuildArgs(dir_.File("quiet.exe")));
  ASSERT_EQ(0, quiet.status);
  EXPECT_EQ("", quiet.err);
}

}  // namespace
