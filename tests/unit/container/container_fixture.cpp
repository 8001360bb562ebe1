// The container tests' scratch folder, file helpers, data patterns and container makers.
#include "container_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>

#include "lzma_synth.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ctrtest {
namespace fs = std::filesystem;

WString Wide(const fs::path& path) {
  const std::u16string units = path.u16string();
  return WString(units.begin(), units.end());
}

ScratchDir::ScratchDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / ("qmbctr-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter++) + "-" + std::to_string(random() % 1000000));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path_ = fs::canonical(candidate);
      return;
    }
  }
  ADD_FAILURE() << "no scratch folder under " << base.string();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code error;
  for (const auto& item : fs::recursive_directory_iterator(path_, error)) {
    SetFileAttributesW(ctrtest::Wide(item.path()).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::remove_all(path_, error);
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path.string();
}

Bytes Noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

Bytes Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ",    "container ", "reader ", "decodes ", "entry ",
                                       "stream ", "of ",        "data ",   "and ",     "writes ",
                                       "it ",     "to ",        "a ",      "file ",    "\n"};
  std::mt19937 random(seed);
  Bytes bytes;
  bytes.reserve(size + 16);
  while (bytes.size() < size) {
    const char* word = kWords[random() % (sizeof kWords / sizeof kWords[0])];
    bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
  }
  bytes.resize(size);
  return bytes;
}

qmb::pack::ContainerOptions SmallOptions() {
  qmb::pack::ContainerOptions options;
  options.dictionary_size = 1u << 20;
  return options;
}

Bytes MakeContainer(const std::vector<Item>& items, const qmb::pack::ContainerOptions& options) {
  std::vector<qmb::pack::ContainerEntry> entries;
  for (const Item& item : items) {
    qmb::pack::ContainerEntry entry;
    entry.id = item.id;
    entry.data = qmb::pack::EntryData::Bytes(item.data);
    entry.attributes = item.attributes;
    entry.last_write_time = item.last_write_time;
    entry.creation_time = item.last_write_time + 1;
    entries.push_back(std::move(entry));
  }
  Bytes container;
  const std::string error = qmb::pack::BuildContainer(entries, options, &container);
  EXPECT_EQ("", error);
  return container;
}

Bytes MakeContainerFromStream(const Bytes& entry_stream,
                              const qmb::pack::ContainerOptions& options) {
  Bytes container;
  const std::string error = qmb::pack::BuildContainerFromStream(entry_stream, options, &container);
  EXPECT_EQ("", error);
  return container;
}

Bytes HeaderBytes(uint64_t id, uint64_t data_size, uint32_t attributes, uint64_t last_write_time,
                  uint32_t magic) {
  qmb::pack::ContainerEntry entry;
  entry.id = id;
  entry.attributes = attributes;
  entry.last_write_time = last_write_time;
  const auto header = qmb::pack::EntryHeaderBytes(entry, data_size);
  Bytes bytes(header.begin(), header.end());
  WriteLe32(bytes.data(), magic);
  return bytes;
}

Bytes Containerize(const Bytes& stream, uint8_t properties, uint32_t dictionary) {
  qmb::pack::ContainerOptions options = SmallOptions();
  std::array<uint8_t, CONTAINER_STREAM_OFFSET> prefix{};
  const uint64_t length = CONTAINER_STREAM_OFFSET + stream.size();
  EXPECT_EQ("", qmb::pack::ContainerPrefix(options, static_cast<uint32_t>(length), &prefix));
  Bytes bytes(prefix.size() + stream.size());
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  std::copy(stream.begin(), stream.end(), bytes.begin() + prefix.size());
  bytes[72] = properties;
  WriteLe32(bytes.data() + 73, dictionary);
  return bytes;
}

}  // namespace ctrtest

// ---- huge entries, file times, links -----------------------------------------------------------
namespace ctrtest {

HugeContainer MakeHugeContainer(uint64_t data_size) {
  HugeContainer huge;
  huge.data_size = data_size;
  huge.period = Noise(4099, 99);
  huge.small_data = Text(1000, 5);
  LzmaSynth synth;
  synth.Literals(HeaderBytes(kHugeId, data_size, FILE_ATTRIBUTE_READONLY, 0x01D000000000000Full));
  const uint64_t head = data_size < huge.period.size() ? data_size : huge.period.size();
  synth.Literals(huge.period.data(), static_cast<size_t>(head));
  if (data_size > head) synth.Repeat(static_cast<uint32_t>(huge.period.size()), data_size - head);
  synth.Literals(HeaderBytes(kSmallId, huge.small_data.size()));
  synth.Literals(huge.small_data);
  huge.container = Containerize(synth.Finish(), 0x5D, 1u << 16);
  return huge;
}

#ifdef _WIN32
uint64_t LastWriteTime(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  FILETIME time = {};
  const BOOL ok = GetFileTime(file, nullptr, nullptr, &time);
  CloseHandle(file);
  return ok ? (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime : 0;
}

bool MakeHardLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  return CreateHardLinkW(Wide(link).c_str(), Wide(target).c_str(), nullptr) != FALSE;
}

bool MakeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // Looked up at run time: the function is younger than the oldest systems the tests run on.
  using Fn = BOOLEAN(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
  const Fn make = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateSymbolicLinkW")));
  if (make == nullptr) return false;
  if (!make(Wide(link).c_str(), Wide(target).c_str(), 0)) return false;
  return (GetFileAttributesW(Wide(link).c_str()) & 0x400 /* FILE_ATTRIBUTE_REPARSE_POINT */) != 0;
}
#else
uint64_t LastWriteTime(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return qmb::pack::FileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
}

bool MakeHardLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  return ::link(target.c_str(), link.c_str()) == 0;
}

bool MakeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}
#endif

}  // namespace ctrtest
