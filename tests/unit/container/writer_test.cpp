// The container writer in pack/, in both builds: what it writes, read back through the reader,
// and how it refuses bad input without leaving anything behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "container/extract.h"
#include "container_fixture.h"
#include "pack/container_writer.h"
#include "support/pack_in_memory.h"

namespace ctrtest {
namespace {

namespace pack = qmb::pack;
namespace fs = std::filesystem;

class WriterTest : public ::testing::Test {
 protected:
  // Files in the scratch folder other than those named.
  std::vector<std::string> Others(std::initializer_list<std::string> known) const {
    std::vector<std::string> others;
    for (const auto& item : fs::directory_iterator(dir_.path())) {
      const std::string name = item.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
  }
  TempDir dir_;
};

TEST_F(WriterTest, WhatItWritesReadsBackEntryByEntry) {
  const Bytes on_disk = TextBytes(300000, 1);
  ASSERT_TRUE(WriteBytes(dir_.File("lib.dll"), on_disk));
  const Bytes in_memory = NoiseBytes(70000, 2);

  std::vector<pack::ContainerEntry> entries(3);
  entries[0].id = ENGINE_ENTRY_ID;
  entries[0].data = pack::EntryData::File(dir_.File("lib.dll"));
  entries[0].creation_time = 0x01D9000000000002ull;  // later than the last-write time
  entries[0].last_write_time = 0x01D9000000000001ull;
  entries[0].attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
  entries[0].product_version = 0x0001000200030004ull;
  entries[0].file_version = 0x0005000600070008ull;
  entries[1].id = 0x0123456789ABCDEFull;
  entries[1].data = pack::EntryData::Bytes(in_memory);
  entries[2].id = 42;  // empty

  pack::ContainerOptions options;
  options.dictionary_size = 1u << 18;
  options.properties = 0x00;  // lc 0, lp 0, pb 0
  for (int i = 0; i < 16; ++i) {
    options.stamp[i] = static_cast<uint8_t>(0xA0 + i);
    options.package_id[i] = static_cast<uint8_t>(0x10 + i);
  }
  options.check_word = 0xCAFEF00Du;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  options.progress = [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); };

  uint64_t length = 0;
  ASSERT_EQ("", qmbtest::WriteContainerFile(entries, options, dir_.File("c.bin"), &length));
  const Bytes container = ReadBytes(dir_.File("c.bin"));
  EXPECT_EQ(std::vector<std::string>{}, Others({"lib.dll", "c.bin"}));

  // The prefix.
  ASSERT_EQ(length, container.size());
  const ContainerHeader* header = reinterpret_cast<const ContainerHeader*>(container.data());
  EXPECT_EQ(Bytes(options.stamp.begin(), options.stamp.end()),
            Bytes(header->ContainerStamp, header->ContainerStamp + 16));
  EXPECT_EQ(CONTAINER_MAGIC, ReadLe32(header->Magic));
  EXPECT_EQ(CONTAINER_FORMAT_VERSION, ReadLe32(header->FormatVersion));
  EXPECT_EQ(0u, ReadLe32(header->Flags));
  EXPECT_EQ(0u, ReadLe32(header->Reserved1));
  EXPECT_EQ(length, ReadLe32(header->ContainerLength));
  EXPECT_EQ(Bytes(12, 0), Bytes(header->Reserved2, header->Reserved2 + 12));
  EXPECT_EQ(Bytes(options.package_id.begin(), options.package_id.end()),
            Bytes(header->PackageId, header->PackageId + 16));
  EXPECT_EQ(0xCAFEF00Du, ReadLe32(container.data() + 64));
  EXPECT_EQ(0xCAFEF00Du ^ CHECK_BLOCK_CONSTANT, ReadLe32(container.data() + 68));
  EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x04, 0x00}),
            Bytes(container.begin() + 72, container.begin() + 77));
  EXPECT_EQ(0, container[77]) << "the range coder's first byte";

  // The entries, in order, through the reader; then the end marker, right at the last byte.
  ContainerReader* reader = ReaderCreate();
  ASSERT_EQ(0u, ReaderOpen(reader, dir_.Wide("c.bin").c_str(), 0));
  const Bytes* data[] = {&on_disk, &in_memory, nullptr};
  for (size_t i = 0; i < entries.size(); ++i) {
    EntryHeader entry;
    ASSERT_EQ(0u, ReaderReadEntryHeader(reader, &entry)) << i;
    EXPECT_EQ(0u, ReadLe32(entry.Reserved1));
    EXPECT_EQ(entries[i].id, ReadLe64(entry.EntryId));
    EXPECT_EQ(data[i] ? data[i]->size() : 0, ReadLe64(entry.DataSize));
    EXPECT_EQ(entries[i].creation_time, ReadLe64(entry.CreationTime));
    EXPECT_EQ(entries[i].last_write_time, ReadLe64(entry.LastWriteTime));
    EXPECT_EQ(entries[i].attributes, ReadLe32(entry.Attributes));
    EXPECT_EQ(0u, ReadLe32(entry.Reserved2));
    EXPECT_EQ(entries[i].product_version, ReadLe64(entry.ProductVersion));
    EXPECT_EQ(entries[i].file_version, ReadLe64(entry.FileVersion));
    const std::string name = "out" + std::to_string(i);
    ASSERT_EQ(0u, ReaderExtractEntry(reader, &entry, dir_.Wide(name).c_str()));
    EXPECT_EQ(data[i] ? *data[i] : Bytes(), ReadBytes(dir_.File(name)));
  }
  EntryHeader after;
  EXPECT_EQ(static_cast<DWORD>(ERROR_READ_FAULT), ReaderReadEntryHeader(reader, &after));
  EXPECT_EQ(static_cast<DWORD>(DECODER_FINISHED), reader->Decoder->Phase);
  EXPECT_EQ(reader->InputBuffer.End, reader->InputBuffer.Cursor);
  EXPECT_EQ(0u, reader->Decoder->Stream.avail_in) << "the stream ends with the container";
  EXPECT_EQ(0u, ReaderDestroy(reader));

  // Progress: rising, ending at the whole entry stream.
  const uint64_t total = 3 * 64 + on_disk.size() + in_memory.size();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(std::make_pair(total, total), progress.back());
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1].first, progress[i].first);
}

TEST_F(WriterTest, DefaultsAndTheInMemoryForm) {
  std::vector<pack::ContainerEntry> entries(1);
  entries[0].id = ENGINE_ENTRY_ID;
  entries[0].data = pack::EntryData::Bytes(TextBytes(1000, 3));
  Bytes container;
  const pack::ContainerOptions defaults;
  const std::string error = qmbtest::BuildContainer(entries, defaults, &container);
  if (error.find("not enough memory") != std::string::npos) {
    GTEST_SKIP() << "the encoder's 64 MiB dictionary does not fit here: " << error;
  }
  ASSERT_EQ("", error);
  EXPECT_EQ((Bytes{0x5D, 0x00, 0x00, 0x00, 0x04}),
            Bytes(container.begin() + 72, container.begin() + 77));
  EXPECT_EQ(CHECK_BLOCK_CONSTANT,
            ReadLe32(container.data() + 64) ^ ReadLe32(container.data() + 68));
  EXPECT_EQ(container.size(), ReadLe32(container.data() + 32));
  ASSERT_TRUE(WriteBytes(dir_.File("c.bin"), container));
  EXPECT_EQ(0u, ExtractEngine(dir_.Wide("c.bin").c_str(), 0, ENGINE_ENTRY_ID_LOW,
                              ENGINE_ENTRY_ID_HIGH, dir_.Wide("out").c_str()));
  EXPECT_EQ(TextBytes(1000, 3), ReadBytes(dir_.File("out")));
}

TEST_F(WriterTest, BadInputIsRefusedAndLeavesNothingBehind) {
  ASSERT_TRUE(WriteBytes(dir_.File("good.bin"), TextBytes(5000, 4)));
  fs::create_directory(dir_.File("folder"));
  const Bytes old = NoiseBytes(100, 5);
  ASSERT_TRUE(WriteBytes(dir_.File("c.bin"), old));

  auto entry = [](uint64_t id, pack::EntryData data) {
    pack::ContainerEntry e;
    e.id = id;
    e.data = std::move(data);
    return e;
  };
  const pack::EntryData good = pack::EntryData::File(dir_.File("good.bin"));
  struct Case {
    const char* name;
    std::vector<pack::ContainerEntry> entries;
    std::function<void(pack::ContainerOptions&)> change;
    const char* says;
  };
  const Case cases[] = {
      {"missing file",
       {entry(1, good), entry(2, pack::EntryData::File(dir_.File("missing.bin")))},
       [](pack::ContainerOptions&) {},
       "missing.bin"},
      {"a folder",
       {entry(1, pack::EntryData::File(dir_.File("folder")))},
       [](pack::ContainerOptions&) {},
       "not a regular file"},
      {"duplicate id",
       {entry(7, good), entry(8, good), entry(7, pack::EntryData::Bytes({1}))},
       [](pack::ContainerOptions&) {},
       "given twice"},
      {"properties byte 225",
       {entry(1, good)},
       [](pack::ContainerOptions& o) { o.properties = 225; },
       "0xE1"},
      {"lc + lp > 4",
       {entry(1, good)},
       [](pack::ContainerOptions& o) { o.properties = 13; },
       "lc + lp <= 4"},
      {"dictionary below 4 KiB",
       {entry(1, good)},
       [](pack::ContainerOptions& o) { o.dictionary_size = 4095; },
       "dictionary"},
      {"unknown preset",
       {entry(1, good)},
       [](pack::ContainerOptions& o) { o.preset = 12; },
       "preset"},
  };
  for (const Case& c : cases) {
    pack::ContainerOptions options = SmallOptions();
    c.change(options);
    const std::string error = qmbtest::WriteContainerFile(c.entries, options, dir_.File("c.bin"));
    EXPECT_NE(std::string::npos, error.find(c.says)) << c.name << ": " << error;
    EXPECT_EQ(old, ReadBytes(dir_.File("c.bin"))) << c.name;
    EXPECT_EQ(std::vector<std::string>{}, Others({"good.bin", "folder", "c.bin"})) << c.name;
    Bytes container;
    EXPECT_NE("", qmbtest::BuildContainer(c.entries, options, &container)) << c.name;
  }
  // A file that cannot be created.
  std::vector<pack::ContainerEntry> ok;
  ok.push_back(entry(1, good));
  EXPECT_NE("", qmbtest::WriteContainerFile(ok, SmallOptions(), dir_.File("no/such/dir/c.bin")));
  // And a good run replaces the old file.
  ASSERT_EQ("", qmbtest::WriteContainerFile(ok, SmallOptions(), dir_.File("c.bin")));
  EXPECT_NE(old, ReadBytes(dir_.File("c.bin")));
  EXPECT_EQ(std::vector<std::string>{}, Others({"good.bin", "folder", "c.bin"}));
}

TEST(WriterTimes, UnixTimesAsFileTimes) {
  EXPECT_EQ(116444736000000000ull, pack::FileTimeFromUnix(0, 0));
  EXPECT_EQ(116444736000000000ull + 10000000ull * 86400 + 1, pack::FileTimeFromUnix(86400, 199));
}

}  // namespace
}  // namespace ctrtest
