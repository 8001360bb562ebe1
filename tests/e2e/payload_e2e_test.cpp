// The payload library end to end under Wine: a setup executable made of loader.exe, the test
// engine PAYLOAD_TEST.DLL (tests/e2e/fixtures/payload_engine.cpp) and a payload with a manifest,
// from a tree with nested and empty folders, non-ASCII names, blanks, an empty file and a 50 MB
// file. The engine walks it (the listing names every item) and installs it (the tree, bytes, times
// and read-only bits match); then a table of single-byte changes at spread places of the payload
// container (its header, the manifest, an entry header, the data of the first, middle and last
// file, the end marker) each gives a non-zero result and leaves no target and nothing beside it.
// Host side.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "container/format.h"
#include "support/files.h"
#include "support/pack_in_memory.h"
#include "support/payload_setup.h"
#include "support/temp_dir.h"
#include "support/wine_run.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using qmbtest::WindowsBinary;
using qmbtest::WinPath;

Bytes CodeLike(size_t size, uint32_t seed) {
  static const char* words[] = {"int ", "return ", "if (",    ") {\n", "}\n",
                                "x",    "y",       " = ",     ";\n",   "for (i = 0; i < n; ++i)",
                                "0x",   "42",      "buffer[", "]"};
  Bytes out;
  out.reserve(size);
  uint32_t x = seed | 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 14];
    while (*w && out.size() < size) out.push_back(static_cast<uint8_t>(*w++));
  }
  return out;
}

Bytes Noise(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t x = seed | 1;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// 50 MB of code-like text with stretches of noise: it compresses quickly, not to nothing.
Bytes BigFile() {
  Bytes big = CodeLike(50u * 1000 * 1000, 9);
  for (size_t at = 0; at + 4096 < big.size(); at += 1u << 20) {
    const Bytes noise = Noise(4096, static_cast<uint32_t>(at));
    std::copy(noise.begin(), noise.end(), big.begin() + static_cast<long>(at));
  }
  return big;
}

qmbtest::Tree RealTree() {
  qmbtest::Tree tree;
  const std::string unicode =
      "\xC3\x9Cn\xC3\xAF"
      "c\xC3\xB8"
      "d\xC3\xA9 \xE2\x9C\x93";
  tree.folders = {{"app"}, {"app/sub dir"}, {"app/sub dir/empty"}, {unicode}, {"empty top"}};
  tree.files = {
      {"app/main.exe", CodeLike(300000, 1)},
      {"app/sub dir/zero.dat", {}},
      {unicode + "/na\xC3\xAFve file.txt", CodeLike(2000, 2), FILE_ATTRIBUTE_READONLY},
      {"big.bin", BigFile()},
      {"app/sub dir/config.ini", CodeLike(700, 3)},
      {"last file.txt", Noise(5000, 4)},
  };
  tree.product_name = "E2E";
  return tree;
}

// For each decoded offset asked for, the compressed offset (in the container) at which the
// decoder had consumed its input up to that output: a byte changed there is met while that part
// of the entry stream is decoded.
std::vector<size_t> CompressedPlaces(const Bytes& container, const std::vector<uint64_t>& decoded) {
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  EXPECT_EQ(lzma_properties_decode(&filters[0], nullptr, container.data() + 72, 5), LZMA_OK);
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_decoder(&s, filters), LZMA_OK);
  free(filters[0].options);
  std::vector<size_t> places(decoded.size(), 0);
  std::vector<uint8_t> out(1u << 20);
  size_t in = CONTAINER_STREAM_OFFSET;
  size_t next = 0;
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK && in < container.size()) {
    s.next_in = container.data() + in;
    s.avail_in = std::min<size_t>(256, container.size() - in);
    const size_t before = s.avail_in;
    s.next_out = out.data();
    s.avail_out = out.size();
    r = lzma_code(&s, LZMA_RUN);
    in += before - s.avail_in;
    while (next < decoded.size() && s.total_out > decoded[next]) places[next++] = in - 1;
  }
  lzma_end(&s);
  EXPECT_EQ(next, decoded.size()) << "a place beyond the stream";
  return places;
}

class PayloadE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new qmbtest::TempDir;
    tree_ = new qmbtest::Tree(RealTree());
    std::string error;
    payload_ = new Bytes(qmbtest::PayloadContainer(*tree_, {}, &error));
    ASSERT_EQ(error, "");
    qmb::pack::ContainerOptions options;
    options.dictionary_size = 1u << 20;
    qmb::pack::ContainerEntry engine;
    engine.id = ENGINE_ENTRY_ID;
    engine.data =
        qmb::pack::EntryData::Bytes(qmbtest::ReadBytes(WindowsBinary("PAYLOAD_TEST.DLL")));
    ASSERT_FALSE(engine.data.bytes.empty());
    Bytes stub;
    ASSERT_EQ(qmbtest::BuildContainer({engine}, options, &stub), "");
    Bytes setup;
    ASSERT_EQ(qmbtest::PlaceContainers(qmbtest::ReadBytes(WindowsBinary("loader.exe")), stub,
                                       *payload_, &setup),
              "");
    setup_ = new Bytes(setup);
    // Where the payload container starts in the setup file.
    arch_offset_ = static_cast<size_t>(
        std::search(setup.begin(), setup.end(), payload_->begin(), payload_->begin() + 77) -
        setup.begin());
    ASSERT_LT(arch_offset_, setup.size());
  }
  static void TearDownTestSuite() {
    delete setup_;
    delete payload_;
    delete tree_;
    delete folder_;
  }

  // Runs `setup` (written to `dir`/setup.exe) under Wine with `env`; the engine's result.
  static uint32_t Run(const std::string& dir, const Bytes& setup,
                      const std::vector<std::pair<std::string, std::string>>& env) {
    fs::create_directories(dir + "/temp");
    EXPECT_TRUE(qmbtest::WriteBytes(dir + "/setup.exe", setup));
    const qmbtest::WineResult r =
        qmbtest::RunWine({WindowsBinary("runexit.exe"), "/env", "TEMP=" + WinPath(dir + "/temp"),
                          "/env", "TMP=" + WinPath(dir + "/temp"), WinPath(dir + "/setup.exe")},
                         env, 240);
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<uint32_t>(std::stoul(r.out.empty() ? "4294967295" : r.out));
  }

  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      names.push_back(e.path().filename().u8string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline qmbtest::TempDir* folder_;
  static inline qmbtest::Tree* tree_;
  static inline Bytes* payload_;
  static inline Bytes* setup_;
  static inline size_t arch_offset_;
};

TEST_F(PayloadE2e, WalksAndInstallsARealTree) {
  const std::string dir = folder_->File("whole");
  ASSERT_EQ(Run(dir, *setup_, {{"QMB_TEST_LIST", WinPath(dir + "/list.txt")}}), 0u);
  const Bytes list = qmbtest::ReadBytes(dir + "/list.txt");
  std::u16string text;
  for (size_t i = 0; i + 1 < list.size(); i += 2)
    text += static_cast<char16_t>(list[i] | (list[i + 1] << 8));
  std::string expected;
  for (const auto& f : tree_->folders) expected += "D 0 " + f.path + "\n";
  for (const auto& f : tree_->files)
    expected += "F " + std::to_string(f.data.size()) + " " + f.path + "\n";
  std::replace(expected.begin(), expected.end(), '/', '\\');
  EXPECT_EQ(fs::path(text).u8string(), expected);

  ASSERT_EQ(Run(dir, *setup_, {{"QMB_TEST_TARGET", WinPath(dir + "/installed")}}), 0u);
  const std::string root = dir + "/installed";
  size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::u8path(root))) {
    (void)e;
    ++count;
  }
  EXPECT_EQ(count, tree_->folders.size() + tree_->files.size());
  auto mtime = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return qmb::pack::FileTimeFromUnix(st.st_mtim.tv_sec,
                                       static_cast<uint32_t>(st.st_mtim.tv_nsec));
  };
  for (const auto& f : tree_->folders) {
    EXPECT_TRUE(fs::is_directory(fs::u8path(root + "/" + f.path))) << f.path;
    EXPECT_EQ(mtime(root + "/" + f.path), f.last_write) << f.path;
  }
  for (const auto& f : tree_->files) {
    const std::string path = root + "/" + f.path;
    EXPECT_TRUE(qmbtest::ReadBytes(fs::u8path(path)) == f.data) << f.path;
    EXPECT_EQ(mtime(path), f.last_write) << f.path;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const bool read_only = (st.st_mode & 0222) == 0;
    EXPECT_EQ(read_only, (f.attributes & FILE_ATTRIBUTE_READONLY) != 0) << f.path;
  }
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"installed", "list.txt", "setup.exe", "temp"}));
  fs::permissions(fs::u8path(root + "/" + tree_->files[2].path), fs::perms::owner_write,
                  fs::perm_options::add);
}

TEST_F(PayloadE2e, EverySingleByteChangeFailsAndLeavesNoTarget) {
  // Decoded offsets of the entry stream: the manifest, the first file's entry header and data,
  // the middle (50 MB) file's data, the last file's data.
  const Bytes manifest = qmbtest::ManifestOf(*tree_, {});
  uint64_t at = ENTRY_HEADER_SIZE + manifest.size();
  std::vector<uint64_t> starts;
  for (const auto& f : tree_->files) {
    starts.push_back(at);
    at += ENTRY_HEADER_SIZE + f.data.size();
  }
  const std::vector<uint64_t> decoded = {
      ENTRY_HEADER_SIZE + manifest.size() / 2, starts[0] + 10, starts[0] + ENTRY_HEADER_SIZE + 1000,
      starts[3] + ENTRY_HEADER_SIZE + 25000000, starts[5] + ENTRY_HEADER_SIZE + 4000};
  const std::vector<size_t> places = CompressedPlaces(*payload_, decoded);
  struct Row {
    const char* what;
    size_t offset;  // in the payload container
  };
  const size_t end = payload_->size();
  const Row rows[] = {
      {"the container header's magic", 17},
      {"the check block", 66},
      {"the properties", 72},
      {"the manifest", places[0]},
      {"the first file's entry header", places[1]},
      {"the first file's data", places[2]},
      {"the middle file's data", places[3]},
      {"the last file's data", places[4]},
      {"the end marker", end - 4},
      {"the end marker's first bytes", end - 8},
  };
  for (const Row& row : rows) {
    const std::string dir = folder_->File("changed-" + std::to_string(row.offset));
    Bytes setup = *setup_;
    setup[arch_offset_ + row.offset] ^= 0x55;
    const uint32_t code = Run(dir, setup, {{"QMB_TEST_TARGET", WinPath(dir + "/target")}});
    EXPECT_NE(code, 0u) << row.what << " at " << row.offset;
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"setup.exe", "temp"})) << row.what;
    EXPECT_TRUE(fs::is_empty(dir + "/temp")) << row.what;
  }
}

}  // namespace
