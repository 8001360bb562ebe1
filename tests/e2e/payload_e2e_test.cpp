// The payload library end to end under Wine: `qmbpack build` makes a setup executable of
// loader.exe, the test engine PAYLOAD_TEST.DLL (tests/e2e/fixtures/payload_engine.cpp) and a real
// tree on disk with nested and empty folders, non-ASCII names, blanks, an empty file and a 50 MB
// file. The engine walks it (the listing names every item) and installs it (the tree, bytes and
// times match, and no file is read-only, as qmbpack gives payload files no attributes); then a
// table of single-byte changes at spread places of the payload container (its header, the
// manifest, an entry header, the data of the first, middle and last file, the end marker) each
// gives a non-zero result and leaves no target and nothing beside it. Host side.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "container/format.h"
#include "container/section.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/payload_setup.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"
#include "support/wine_run.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using qmbtest::WindowsBinary;
using qmbtest::WinPath;

// 50 MB of code-like text with stretches of noise: it compresses quickly, not to nothing.
Bytes BigFile() {
  Bytes big = qmbtest::CodeLikeBytes(50u * 1000 * 1000, 9);
  for (size_t at = 0; at + 4096 < big.size(); at += 1u << 20) {
    const Bytes noise = qmbtest::NoiseBytes(4096, static_cast<uint32_t>(at));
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
      {"app/main.exe", qmbtest::CodeLikeBytes(300000, 1)},
      {"app/sub dir/zero.dat", {}},
      {unicode + "/na\xC3\xAFve file.txt", qmbtest::CodeLikeBytes(2000, 2)},
      {"big.bin", BigFile()},
      {"app/sub dir/config.ini", qmbtest::CodeLikeBytes(700, 3)},
      {"last file.txt", qmbtest::NoiseBytes(5000, 4)},
  };
  tree.product_name = "E2E";
  return tree;
}

// The container decoded whole by liblzma, fed 256 bytes at a time: the entry stream, and for each
// step the input consumed and the output produced so far.
struct Decoded {
  Bytes stream;
  std::vector<std::pair<size_t, uint64_t>> steps;  // (container offset reached, bytes out)
};

Decoded DecodeContainer(const Bytes& container) {
  Decoded d;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  EXPECT_EQ(lzma_properties_decode(&filters[0], nullptr, container.data() + 72, 5), LZMA_OK);
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_decoder(&s, filters), LZMA_OK);
  free(filters[0].options);
  std::vector<uint8_t> out(1u << 16);
  size_t in = CONTAINER_STREAM_OFFSET;
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK && in < container.size()) {
    s.next_in = container.data() + in;
    s.avail_in = std::min<size_t>(256, container.size() - in);
    const size_t before = s.avail_in;
    do {
      s.next_out = out.data();
      s.avail_out = out.size();
      r = lzma_code(&s, LZMA_RUN);
      d.stream.insert(d.stream.end(), out.data(), out.data() + (out.size() - s.avail_out));
    } while (r == LZMA_OK && s.avail_out == 0);
    in += before - s.avail_in;
    d.steps.push_back({in, s.total_out});
  }
  lzma_end(&s);
  EXPECT_EQ(r, LZMA_STREAM_END);
  return d;
}

// The container offset at which the decoder had read its input up to decoded offset `at`: a byte
// changed there is met while that part of the entry stream is decoded.
size_t CompressedPlace(const Decoded& d, uint64_t at) {
  for (const auto& [offset, produced] : d.steps) {
    if (produced > at) return offset - 1;
  }
  ADD_FAILURE() << "no place for " << at;
  return 0;
}

void SetTime(const std::string& path, uint64_t file_time) {
  const uint64_t since = file_time - 116444736000000000ull;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(since / 10000000u);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(since % 10000000u * 100u);
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class PayloadE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new qmbtest::TempDir;
    tree_ = new qmbtest::Tree(RealTree());
    // The tree on disk, every time set once everything below it is written.
    const std::string source = folder_->File("source");
    for (const auto& f : tree_->folders) fs::create_directories(fs::u8path(source + "/" + f.path));
    for (const auto& f : tree_->files) {
      ASSERT_TRUE(qmbtest::WriteBytes(fs::u8path(source + "/" + f.path), f.data));
      SetTime(source + "/" + f.path, f.last_write);
    }
    for (size_t i = tree_->folders.size(); i-- > 0;)
      SetTime(source + "/" + tree_->folders[i].path, tree_->folders[i].last_write);
    const std::string setup_path = folder_->File("setup.exe");
    const qmbtest::ChildResult built = qmbtest::RunChild(
        {QMBPACK_BIN, "build", "--launcher", WindowsBinary("loader.exe"), "--engine",
         WindowsBinary("PAYLOAD_TEST.DLL"), "-o", setup_path, "--folder", source,
         "--payload-dictionary", "1MiB", "--level", "1", "--product-name", "E2E"});
    ASSERT_EQ(built.status, 0) << built.err;
    setup_ = new Bytes(qmbtest::ReadBytes(setup_path));
    DWORD offset = 0;
    ASSERT_EQ(FindImageSection(setup_->data(), 4096, ARCH_SECTION_NAME, &offset), kSectionFound);
    arch_offset_ = offset;
    const uint32_t length = ReadLe32(setup_->data() + offset + 32);  // ContainerLength
    payload_ = new Bytes(setup_->begin() + offset, setup_->begin() + offset + length);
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
  // Folders first, in an order where a parent comes before its children; then the files.
  std::vector<std::string> lines, expected;
  std::string line;
  for (char c : fs::path(text).u8string()) {
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  for (const auto& f : tree_->folders) expected.push_back("D 0 " + f.path);
  for (const auto& f : tree_->files)
    expected.push_back("F " + std::to_string(f.data.size()) + " " + f.path);
  for (std::string& e : expected) std::replace(e.begin(), e.end(), '/', '\\');
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < tree_->folders.size(); ++i) EXPECT_EQ(lines[i][0], 'D') << lines[i];
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);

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
    EXPECT_NE(st.st_mode & 0200, 0u) << f.path << " is read-only";
  }
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"installed", "list.txt", "setup.exe", "temp"}));
}

TEST_F(PayloadE2e, EverySingleByteChangeFailsAndLeavesNoTarget) {
  // The entries of the decoded stream: the manifest first, then the files in the manifest's
  // order; the first file, the 50 MB one and the last.
  const Decoded d = DecodeContainer(*payload_);
  std::vector<std::pair<uint64_t, uint64_t>> entries;  // (header offset, data size)
  for (uint64_t at = 0; at + ENTRY_HEADER_SIZE <= d.stream.size();) {
    const uint64_t size = ReadLe64(d.stream.data() + at + 16);
    entries.push_back({at, size});
    at += ENTRY_HEADER_SIZE + size;
  }
  ASSERT_EQ(entries.size(), 1 + tree_->files.size());
  ASSERT_EQ(ReadLe64(d.stream.data() + 8), MANIFEST_ENTRY_ID);
  size_t big = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].second == 50u * 1000 * 1000) big = i;
  }
  ASSERT_GT(big, 1u);
  ASSERT_LT(big, entries.size() - 1);
  const auto first = entries[1], middle = entries[big], last = entries.back();
  const std::vector<size_t> places = {
      CompressedPlace(d, ENTRY_HEADER_SIZE + entries[0].second / 2),
      CompressedPlace(d, first.first + 10),
      CompressedPlace(d, first.first + ENTRY_HEADER_SIZE + first.second / 2),
      CompressedPlace(d, middle.first + ENTRY_HEADER_SIZE + middle.second / 2),
      CompressedPlace(d, last.first + ENTRY_HEADER_SIZE + last.second / 2)};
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
