// The container tests' container makers, file times and links.
#include "container_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/lzma_synth.h"
#include "support/pack_in_memory.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ctrtest {
namespace fs = std::filesystem;

qmb::pack::ContainerOptions SmallOptions() {
  // Only the dictionary size is set here; everything else keeps the writer's defaults.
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
    // One 100 ns tick later, so the two times of an entry differ and a mix-up between them changes
    // the value.
    entry.creation_time = item.last_write_time + 1;
    entries.push_back(std::move(entry));
  }
  Bytes container;
  const std::string error = qmbtest::BuildContainer(entries, options, &container);
  EXPECT_EQ("", error);
  return container;
}

Bytes MakeContainerFromStream(const Bytes& entry_stream,
                              const qmb::pack::ContainerOptions& options) {
  Bytes container;
  // The stream is packed as it stands, which lets tests pass entries that are cut short or carry a
  // wrong magic.
  const std::string error = qmbtest::BuildContainerFromStream(entry_stream, options, &container);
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
  // The writer's header carries the regular magic in its first four bytes. It is replaced
  // afterwards, so that a test can ask for a wrong one.
  WriteLe32(bytes.data(), magic);
  return bytes;
}

Bytes Containerize(const Bytes& stream, uint8_t properties, uint32_t dictionary) {
  qmb::pack::ContainerOptions options = SmallOptions();
  std::array<uint8_t, CONTAINER_STREAM_OFFSET> prefix{};
  // Counts the compressed stream, not what it decodes to, so it fits 32 bits even for an entry of
  // more than 4 GiB.
  const uint64_t length = CONTAINER_STREAM_OFFSET + stream.size();
  EXPECT_EQ("", qmb::pack::ContainerPrefix(options, static_cast<uint32_t>(length), &prefix));
  Bytes bytes(prefix.size() + stream.size());
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  std::copy(stream.begin(), stream.end(), bytes.begin() + prefix.size());
  // The prefix was made for SmallOptions, so the values that the stream was really encoded with
  // are put over it: one byte at 72 and four at 73 to 76. The stream follows at 77.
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
  huge.period = NoiseBytes(4099, 99);
  huge.small_data = TextBytes(1000, 5);
  LzmaSynth synth;
  synth.Literals(HeaderBytes(kHugeId, data_size, FILE_ATTRIBUTE_READONLY, 0x01D000000000000Full));
  // Data shorter than one period are cut to size and need no match: 1000 bytes are 1000 literals.
  const uint64_t head = data_size < huge.period.size() ? data_size : huge.period.size();
  synth.Literals(huge.period.data(), static_cast<size_t>(head));
  // One match at a distance of 4099 bytes repeats the period for the rest of the data; 10000 bytes
  // are 4099 literals and a repeat of 5901. The container therefore stays small whatever the size.
  // The distance must not exceed the 65536-byte dictionary declared below.
  if (data_size > head) synth.Repeat(static_cast<uint32_t>(huge.period.size()), data_size - head);
  synth.Literals(HeaderBytes(kSmallId, huge.small_data.size()));
  synth.Literals(huge.small_data);
  huge.container = Containerize(synth.Finish(), 0x5D, 1u << 16);
  return huge;
}

#ifdef _WIN32
uint64_t LastWriteTime(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  FILETIME time = {};
  const BOOL ok = GetFileTime(file, nullptr, nullptr, &time);
  CloseHandle(file);
  // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return ok ? (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime : 0;
}

bool MakeHardLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // The system call takes the new name first and the existing file second, the reverse of this
  // function's order.
  return CreateHardLinkW(WidePath(link).c_str(), WidePath(target).c_str(), nullptr) != FALSE;
}

bool MakeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // Looked up at run time: the function is younger than the oldest systems the tests run on.
  using Fn = BOOLEAN(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
  const Fn make = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateSymbolicLinkW")));
  if (make == nullptr) return false;
  if (!make(WidePath(link).c_str(), WidePath(target).c_str(), 0)) return false;
  // A reported success is not enough: the new path must also show up as a reparse point, or the
  // system counts as unable to make links.
  return (GetFileAttributesW(WidePath(link).c_str()) & 0x400 /* FILE_ATTRIBUTE_REPARSE_POINT */) !=
         0;
}
#else
uint64_t LastWriteTime(const std::filesystem::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  // Converted to the FILETIME scale, so that the tests can compare times the same way in both
  // builds.
  return qmb::pack::FileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
}

bool MakeHardLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  return ::link(target.c_str(), link.c_str()) == 0;
}

bool MakeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // The target need not exist, which the test with a link to nothing depends on.
  return ::symlink(target.c_str(), link.c_str()) == 0;
}
#endif

}  // namespace ctrtest
