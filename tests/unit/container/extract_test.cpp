// Entry search and extraction, in both builds: the container acceptance rules one by one, every
// truncated prefix, the search's edge cases, what the extracted file receives, what stood at the
// output path before (planted links included), the image checksum of what was written, and an
// entry of more than 4 GiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "container/extract.h"
#include "container/pe_checksum.h"
#include "container_fixture.h"
#include "support/lzma_synth.h"

namespace ctrtest {
namespace {

// In both ids the two halves differ, so a search that swaps the words or ignores one of them does
// not go unnoticed.
constexpr uint64_t kFirstId = 0x1111111122222222ull;
constexpr uint64_t kWantedId = 0x3333333344444444ull;
// ExtractEngine takes an id as two 32-bit words, the low one first.
constexpr DWORD Low(uint64_t id) { return static_cast<DWORD>(id); }
constexpr DWORD High(uint64_t id) { return static_cast<DWORD>(id >> 32); }

// Extract writes the container to a file in the test's own folder and runs ExtractEngine on it,
// and the out_ helpers then look at the result. The output path is the same for every call in a
// test, so each extraction meets whatever the previous one left there. That is part of what the
// loops below exercise.
class ExtractTest : public ::testing::Test {
 protected:
  WString Put(const Bytes& bytes, const std::string& name = "c.bin") {
    EXPECT_TRUE(WriteBytes(dir_.File(name), bytes));
    return dir_.Wide(name);
  }
  // The offset is not derived from the filler: a caller who passes filler must pass its size as
  // the offset too, or the reader starts in the wrong place.
  DWORD Extract(const Bytes& container, uint64_t id, DWORD offset = 0, const Bytes& filler = {}) {
    Bytes file = filler;
    file.insert(file.end(), container.begin(), container.end());
    return ExtractEngine(Put(file).c_str(), offset, Low(id), High(id), out_path().c_str());
  }
  WString out_path() const { return dir_.Wide("out.dll"); }
  Bytes out_bytes() const { return ReadBytes(dir_.File("out.dll")); }
  DWORD out_attributes() const { return GetFileAttributesW(out_path().c_str()); }

  TempDir dir_;
};

// ---- the acceptance rules, in the order they are tested
// ------------------------------------------

TEST_F(ExtractTest, AcceptanceRules) {
  qmb::pack::ContainerOptions options = SmallOptions();
  options.dictionary_size = 4096;  // so that a stored dictionary of 0 (read as 1) still decodes
  const Bytes first = TextBytes(3000, 1);
  const Bytes wanted = NoiseBytes(5000, 2);
  // The wanted entry comes second, so a valid row goes through both skipping and extracting.
  const Bytes base = MakeContainer({{kFirstId, first}, {kWantedId, wanted}}, options);

  // Returns a builder that damages its own copy of the base container, so the rows do not
  // influence one another. The change is applied when a row is run, not when the table is made.
  auto changed = [&](std::function<void(Bytes&)> change) {
    return [=]() {
      Bytes bytes = base;
      change(bytes);
      return bytes;
    };
  };
  // The container around the stream is well formed, so the error lies in the decoded entries. The
  // codes tell where the stream ended: ERROR_READ_FAULT where a header was due, ERROR_HANDLE_EOF
  // inside an entry's data.
  auto from_stream = [&](std::function<Bytes()> stream) {
    return [=]() { return MakeContainerFromStream(stream(), options); };
  };
  auto header_then = [](uint64_t id, uint64_t size, const Bytes& data,
                        uint32_t magic = ENTRY_MAGIC) {
    Bytes stream = HeaderBytes(id, size, 0, 0, magic);
    stream.insert(stream.end(), data.begin(), data.end());
    return stream;
  };
  // Gives a change that stores one little-endian word. It can be handed to `changed` or called
  // directly within another change.
  auto set32 = [](size_t at, uint32_t value) {
    return [=](Bytes& b) { WriteLe32(b.data() + at, value); };
  };

  struct Row {
    const char* rule;
    std::function<Bytes()> build;
    DWORD expected;
    uint64_t id = kWantedId;
  };
  // The first resizes stop one byte short of a boundary: 63 of the 64 header bytes, 71 of the 72
  // that include the check block, 76 of the 77 that include the properties. The properties byte is
  // (pb * 5 + lp) * 9 + lc. The highest valid value is 224, with pb 4, lp 4 and lc 8, so 225 is
  // out of range for LZMA itself, while 224 and 13 (lc 4, lp 1) break liblzma's limit of 4 on lc +
  // lp.
  const Row rows[] = {
      {"valid", changed([](Bytes&) {}), 0},
      {"header: the file holds 64 bytes", changed([](Bytes& b) { b.resize(63); }),
       ERROR_HANDLE_EOF},
      {"header: Magic", changed([](Bytes& b) { b[16] ^= 0x20; }), ERROR_INVALID_DATA},
      {"header: FormatVersion 0x00090038", changed(set32(20, 0x00090038)), ERROR_INVALID_DATA},
      {"header: FormatVersion 0x0009003A", changed(set32(20, 0x0009003A)), ERROR_INVALID_DATA},
      {"check block: the file holds 8 bytes", changed([](Bytes& b) { b.resize(71); }),
       ERROR_HANDLE_EOF},
      {"check block: mismatch", changed([](Bytes& b) { b[64] ^= 1; }), ERROR_INVALID_DATA},
      {"check block: mismatch, encrypted", changed([&](Bytes& b) {
         // A failing check block is reported in two ways, depending on the flag word at 24. With
         // bit 0 set, the answer is ERROR_DECRYPTION_FAILED.
         b[64] ^= 1;
         set32(24, 1)(b);
       }),
       ERROR_DECRYPTION_FAILED},
      {"check block: mismatch, other flag bits", changed([&](Bytes& b) {
         b[64] ^= 1;
         // Every bit except bit 0, which shows that bit 0 alone selects the other code. The flag
         // counts only when the check fails: with a matching block it is accepted, as a later row
         // shows.
         set32(24, 0xFFFFFFFE)(b);
       }),
       ERROR_INVALID_DATA},
      {"check block: match, encrypted flag", changed(set32(24, 1)), 0},
      {"check block: words swapped",
       changed([](Bytes& b) { std::swap_ranges(b.begin() + 64, b.begin() + 68, b.begin() + 68); }),
       0},
      {"properties: the file holds 5 bytes", changed([](Bytes& b) { b.resize(76); }),
       ERROR_HANDLE_EOF},
      {"properties: byte 225", changed([](Bytes& b) { b[72] = 225; }), ERROR_DLL_INIT_FAILED},
      {"properties: byte 224, which liblzma refuses", changed([](Bytes& b) { b[72] = 224; }),
       ERROR_DLL_INIT_FAILED},
      {"properties: lc 4 lp 1, which liblzma refuses", changed([](Bytes& b) { b[72] = 13; }),
       ERROR_DLL_INIT_FAILED},
      {"properties: dictionary 0", changed(set32(73, 0)), 0},
      {"unread fields: stamp, reserved, length, package id", changed([](Bytes& b) {
         // These positions leave out 16 to 27, which hold the magic, the version and the flags,
         // and everything from 64 on. Bytes changed here must make no difference to the result.
         for (size_t i : {0, 7, 15, 28, 31, 32, 35, 36, 40, 47, 48, 55, 63}) b[i] = 0xEE;
       }),
       0},
      {"entry header: only the end marker", from_stream([] { return Bytes(); }), ERROR_READ_FAULT},
      {"entry header: 64 bytes before the end marker", from_stream([&] {
         Bytes s = header_then(kWantedId, 0, {});
         // Cuts the header to 30 of its 64 bytes. A partial header gives the same code as none at
         // all.
         s.resize(30);
         return s;
       }),
       ERROR_READ_FAULT},
      {"entry header: Magic",
       from_stream([&] { return header_then(kWantedId, 3, TextBytes(3, 1), 0x3365706C); }),
       ERROR_INVALID_DATA},
      {"entry data: decode (the file ends)", changed([](Bytes& b) { b.resize(b.size() / 2); }),
       ERROR_READ_FAULT},
      {"entry data: decode (corrupt match)",
       [] {
         LzmaSynth synth;
         synth.Literals(HeaderBytes(kFirstId, 100));
         // Only the 64 header bytes have been produced at this point, so a distance of 1000
         // reaches back before the start of the output and the decoder must refuse it. The entry
         // is not the wanted one, so the error comes up while it is being skipped.
         synth.Match(1000, 100);
         return Containerize(synth.Finish());
       },
       ERROR_READ_FAULT},
      {"entry data: all before the end marker (skipped)",
       from_stream([&] { return header_then(kFirstId, 100, TextBytes(50, 1)); }), ERROR_HANDLE_EOF},
      {"entry data: all before the end marker (extracted)",
       from_stream([&] { return header_then(kWantedId, 100, TextBytes(50, 1)); }),
       ERROR_HANDLE_EOF},
      {"wanted id present", changed([](Bytes&) {}), ERROR_READ_FAULT, 0x5555555566666666ull},
  };
  for (const Row& row : rows) {
    const Bytes container = row.build();
    const DWORD result = Extract(container, row.id);
    EXPECT_EQ(row.expected, result) << row.rule;
    // The output is compared only after a success that was expected. After a failure the path may
    // still hold the file of an earlier row.
    if (row.expected == 0 && result == 0) {
      EXPECT_EQ(wanted, out_bytes()) << row.rule;
    }
  }
}

// Every prefix of a container short of its last byte fails somewhere, and never yields wrong bytes:
// an extraction that gets through (the data may end before the end marker's bytes) is exact, and
// only the whole container lets a walk reach the end marker.
TEST_F(ExtractTest, EveryTruncatedPrefixFails) {
  qmb::pack::ContainerOptions options = SmallOptions();
  options.dictionary_size = 4096;
  const Bytes first = TextBytes(400, 3);
  const Bytes last = NoiseBytes(300, 4);
  const Bytes container = MakeContainer({{kFirstId, first}, {kWantedId, last}}, options);
  // The loop below extracts and walks once for every length, so its cost grows with the square of
  // the container's size. The limit keeps it fast.
  ASSERT_LT(container.size(), 2000u);
  unsigned extracted = 0;
  // Runs from an empty file up to and including the whole container, the one length at which the
  // walk must finish.
  for (size_t length = 0; length <= container.size(); ++length) {
    const Bytes prefix(container.begin(), container.begin() + length);
    const WString path = Put(prefix);
    const DWORD result =
        ExtractEngine(path.c_str(), 0, Low(kWantedId), High(kWantedId), out_path().c_str());
    if (result == 0) {
      ++extracted;
      ASSERT_EQ(last, out_bytes()) << "prefix of " << length;
    }
    // A second pass over the same prefix, with the reader's own calls: open, find the entry, skip
    // its data, then ask for the next header. Each step needs the success of the one before.
    ContainerReader* reader = ReaderCreate();
    EntryHeader header;
    bool finished = false;
    if (ReaderOpen(reader, path.c_str(), 0) == 0 &&
        ReaderFindEntry(reader, &header, Low(kWantedId), High(kWantedId)) == 0 &&
        ReaderSkipEntry(reader, &header) == 0) {
      // No entry follows the wanted one, so this read fails with the same code whether the end
      // marker was reached or the file was cut. Only the decoder's phase tells the two apart, and
      // it must be read before the reader is destroyed.
      EXPECT_EQ(static_cast<DWORD>(ERROR_READ_FAULT), ReaderReadEntryHeader(reader, &header));
      finished = reader->Decoder->Phase == DECODER_FINISHED;
    }
    // EXPECT rather than ASSERT, so that a mismatch still reaches ReaderDestroy.
    EXPECT_EQ(length == container.size(), finished) << "prefix of " << length;
    ReaderDestroy(reader);
  }
  // Without this, the test would also pass if no length could be extracted at all.
  EXPECT_GE(extracted, 1u);
}

// ---- the search ---------------------------------------------------------------------------------

TEST_F(ExtractTest, SearchTakesTheFirstEntryThatMatchesInBothWords) {
  const Bytes a = TextBytes(100, 1), b = TextBytes(200, 2), c = TextBytes(300, 3),
              d = TextBytes(400, 4);
  // Shares just the low word with the wanted id: 0x9999999944444444. The next one shares just the
  // high word: 0x3333333399999999. Both stand before the real match, so comparing a single word
  // would return a or b instead of c.
  const uint64_t low_only = (uint64_t{0x99999999} << 32) | Low(kWantedId);
  const uint64_t high_only = (uint64_t{High(kWantedId)} << 32) | 0x99999999u;
  // The stream is joined by hand, each header followed by its data, and holds the wanted id twice.
  // The first of the two, c, must win over d.
  const Bytes container = MakeContainerFromStream([&] {
    Bytes s;
    const std::vector<std::pair<uint64_t, Bytes>> entries = {
        {low_only, a}, {high_only, b}, {kWantedId, c}, {kWantedId, d}};
    for (const auto& [id, data] : entries) {
      Bytes h = HeaderBytes(id, data.size());
      s.insert(s.end(), h.begin(), h.end());
      s.insert(s.end(), data.begin(), data.end());
    }
    return s;
  }());
  EXPECT_EQ(0u, Extract(container, kWantedId));
  EXPECT_EQ(c, out_bytes());
  EXPECT_EQ(0u, Extract(container, low_only));
  EXPECT_EQ(a, out_bytes());
  // An id that is not there makes the search run to the end marker, where the next header cannot
  // be read. Hence ERROR_READ_FAULT and not a code of its own.
  EXPECT_EQ(static_cast<DWORD>(ERROR_READ_FAULT), Extract(container, ENGINE_ENTRY_ID));

  // The engine id needs both words: a low word of 0xFFFF000F alone is another entry.
  const Bytes engine = MakeContainer({{0x00000000FFFF000Full, a}, {ENGINE_ENTRY_ID, b}});
  EXPECT_EQ(0u, Extract(engine, ENGINE_ENTRY_ID));
  EXPECT_EQ(b, out_bytes());
}

TEST_F(ExtractTest, AWrongEntryMagicStopsTheSearch) {
  Bytes stream = HeaderBytes(kFirstId, 10);
  const Bytes data = TextBytes(10, 1);
  stream.insert(stream.end(), data.begin(), data.end());
  // The entry in the middle has the right size but a magic of 0. The wanted entry behind it is
  // intact, yet the search must stop here and not step over the bad header.
  const Bytes bad = HeaderBytes(kFirstId + 1, 10, 0, 0, 0);
  stream.insert(stream.end(), bad.begin(), bad.end());
  stream.insert(stream.end(), data.begin(), data.end());
  const Bytes wanted = HeaderBytes(kWantedId, 10);
  stream.insert(stream.end(), wanted.begin(), wanted.end());
  stream.insert(stream.end(), data.begin(), data.end());
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA),
            Extract(MakeContainerFromStream(stream), kWantedId));
}

// ---- what the extracted file receives
// --------------------------------------------------------------

TEST_F(ExtractTest, DataSizesAroundTheBlockSize) {
  // Data are handled in blocks of 65536 bytes, so the sizes lie one below, at and one above that.
  // 200000 is three full blocks and 3392 bytes more, and 0 needs an empty file to be made.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    const Bytes data = NoiseBytes(size, static_cast<uint32_t>(size));
    // The entry in front of the wanted one has the same data, so skipping meets the same block
    // boundaries as extracting. Empty entries stand at both ends.
    const Bytes container = MakeContainer(
        {{kFirstId, {}}, {kFirstId + 1, data}, {kWantedId, data}, {kFirstId + 2, {}}});
    // The container starts behind 4321 bytes of noise, so the offset is put to use as well.
    ASSERT_EQ(0u, Extract(container, kWantedId, 4321, NoiseBytes(4321, 1))) << size;
    EXPECT_EQ(data, out_bytes()) << size;
  }
}

// A PE image of `size` bytes of noise with its headers in place and, when `valid`, the checksum
// of its bytes in the CheckSum field (0 when not).
Bytes ImageWithChecksum(size_t size, size_t signature, bool valid) {
  Bytes image = NoiseBytes(size, 9);
  image[0] = 'M';
  image[1] = 'Z';
  // The four bytes at 60 hold the position of the PE signature, low byte first: 0x81 is stored as
  // 81 00 00 00. The image must be long enough to hold the checksum field that follows from it.
  for (int i = 0; i < 4; ++i) image[60 + i] = static_cast<uint8_t>(signature >> (8 * i));
  const uint8_t pe[4] = {'P', 'E', 0, 0};
  std::copy(pe, pe + 4, image.begin() + signature);
  const size_t field = signature + PE_CHECKSUM_FIELD_OFFSET;
  // The checksum is defined with its own field taken as zero. The noise there has to be cleared
  // before the sum is made, or the stored value would not hold.
  std::fill(image.begin() + field, image.begin() + field + 4, 0);
  const uint32_t sum = valid ? PeChecksumFinish(PeWordSum(0, image.data(), size), size) : 0;
  for (int i = 0; i < 4; ++i) image[field + i] = static_cast<uint8_t>(sum >> (8 * i));
  return image;
}

// A damaged stream decodes to wrong bytes that no rule of the container catches; the written
// image's checksum does. An image without a checksum, or data that is no image, is left to the
// loader.
TEST_F(ExtractTest, AnImageWhoseChecksumDoesNotHoldIsRefused) {
  // The damaged images are made with a valid checksum first and changed afterwards, so the change
  // is the sole reason for a mismatch.
  Bytes odd_length = ImageWithChecksum(70001, 0x81, true);
  Bytes changed_code = ImageWithChecksum(200000, 0x80, true);
  // This byte lies in the third block of 65536, so a check of just the first block would miss it.
  changed_code[150000] ^= 0x10;
  Bytes changed_field = ImageWithChecksum(5000, 0x80, true);
  changed_field[0x80 + PE_CHECKSUM_FIELD_OFFSET] ^= 0x01;
  Bytes signature_outside = ImageWithChecksum(5000, 0x80, true);
  // The second byte of the position turns 0x80 into 0x7F80, which is 32640 in a file of 5000
  // bytes. The data then count as no image and are accepted, although the stored checksum no
  // longer fits them.
  signature_outside[61] = 0x7F;  // e_lfanew far beyond the file
  const struct {
    const char* what;
    Bytes data;
    DWORD result;
  } cases[] = {
      {"a checksum that holds, beyond one block", ImageWithChecksum(200000, 0x80, true), 0},
      {"an odd length and signature", odd_length, 0},
      {"a byte of the code changed", changed_code, ERROR_INVALID_DATA},
      {"the checksum field changed", changed_field, ERROR_INVALID_DATA},
      {"no checksum", ImageWithChecksum(5000, 0x80, false), 0},
      {"no image", NoiseBytes(5000, 3), 0},
      {"a signature beyond the file", signature_outside, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, Extract(MakeContainer({{kWantedId, c.data}}), kWantedId));
    // Compared for the refused images too: the checksum is judged after the data are written, and
    // the file stays.
    EXPECT_EQ(c.data, out_bytes());  // left for the caller, who deletes it on a failure
  }
}

TEST_F(ExtractTest, TheFileGetsTheEntrysLastWriteTimeAndAttributes) {
  const uint64_t time = 0x01D9123456789ABCull;  // a time in 2023
  // The first round leaves a read-only system file at the output path, which the second has to
  // replace before it can write its own.
  for (DWORD attributes : {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN,
                           FILE_ATTRIBUTE_ARCHIVE}) {
    const Bytes data = TextBytes(70000, 2);
    const Bytes container = MakeContainer({{kWantedId, data, attributes, time}});
    ASSERT_EQ(0u, Extract(container, kWantedId));
    EXPECT_EQ(data, out_bytes());
    // Wine reports the archive bit on every regular file, whatever was set.
    EXPECT_EQ(attributes & ~FILE_ATTRIBUTE_ARCHIVE, out_attributes() & ~FILE_ATTRIBUTE_ARCHIVE);
    // File systems keep times at 100 ns or coarser.
    const uint64_t stamped = LastWriteTime(dir_.File("out.dll"));
    // A file system may round the time down but must not move it forward. The difference has to
    // stay under 20000000 ticks of 100 ns, which is 2 seconds.
    EXPECT_LE(stamped, time);
    EXPECT_LT(time - stamped, 20000000u);
  }
}

TEST_F(ExtractTest, AFailureInsideTheDataLeavesThePartialFileUnstamped) {
  const uint64_t time = 0x01D0000000000000ull;
  // The header promises 100000 bytes, but the stream ends after 70000. That is past the first
  // block, so something has been written by the time the extraction fails.
  Bytes stream =
      HeaderBytes(kWantedId, 100000, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM, time);
  const Bytes data = NoiseBytes(70000, 3);
  stream.insert(stream.end(), data.begin(), data.end());
  EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF),
            Extract(MakeContainerFromStream(stream), kWantedId));
  // Only the full block reached the file. The other 4464 bytes were decoded, but the block they
  // belong to was never completed.
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 65536), out_bytes());
  EXPECT_EQ(0u, out_attributes() & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  // The file must be more than a year newer than the entry's time (10000000 ticks a second, times
  // the seconds of a year). It still carries the time of its writing, so the stamp is applied only
  // after all data have arrived.
  EXPECT_GT(LastWriteTime(dir_.File("out.dll")), time + 10000000ull * 3600 * 24 * 365);
}

// ---- what stood at the output path
// ------------------------------------------------------------------

TEST_F(ExtractTest, AnExistingFileIsReplacedWhateverItsAttributes) {
  const Bytes data = TextBytes(5000, 4);
  const Bytes container = MakeContainer({{kWantedId, data, FILE_ATTRIBUTE_SYSTEM}});
  for (DWORD old : {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_SYSTEM,
                    FILE_ATTRIBUTE_HIDDEN,
                    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN}) {
    // The old file is far longer than the new data, so any remainder of it would show in the
    // comparison below.
    ASSERT_TRUE(WriteBytes(dir_.File("out.dll"), NoiseBytes(100000, 5)));
    ASSERT_TRUE(SetFileAttributesW(out_path().c_str(), old));
    ASSERT_EQ(0u, Extract(container, kWantedId)) << old;
    EXPECT_EQ(data, out_bytes()) << old;
    // Exactly the entry's attribute must be left: none of the old file's attributes may survive
    // the replacement.
    EXPECT_EQ(FILE_ATTRIBUTE_SYSTEM, out_attributes() & ~FILE_ATTRIBUTE_ARCHIVE) << old;
  }
}

TEST_F(ExtractTest, ADirectoryAtTheOutputPathStays) {
  std::filesystem::create_directory(dir_.File("out.dll"));
  // A directory is not cleared away as a file is. The extraction gives up, and the directory stays
  // as it was.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS),
            Extract(MakeContainer({{kWantedId, TextBytes(10, 1)}}), kWantedId));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("out.dll")));
}

// A link planted at the output path is removed, never written through: the file it names keeps
// its bytes and its attributes, and the output is a file of its own. A hard link is a second name
// of the victim, whose attributes are every name's: they are left alone, so a read-only victim
// keeps its planted name, and the path stays taken (ERROR_FILE_EXISTS).
TEST_F(ExtractTest, APlantedLinkIsRemovedNotFollowed) {
  const Bytes data = TextBytes(100000, 6);
  const Bytes container =
      MakeContainer({{kWantedId, data, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM}});
  const Bytes precious = NoiseBytes(3000, 7);
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> make;
    bool hard;
  };
  const Case cases[] = {{"hard link", &MakeHardLink, true},
                        {"symbolic link", &MakeSymbolicLink, false}};
  // The archive bit is included because the victim's attributes are compared exactly further down,
  // and Wine reports that bit on every regular file.
  constexpr DWORD kReadOnlySystem =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  unsigned made = 0;
  for (const Case& c : cases) {
    for (DWORD victim_attributes : {DWORD{FILE_ATTRIBUTE_ARCHIVE}, kReadOnlySystem}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(victim_attributes);
      const std::filesystem::path victim = dir_.File("victim.bin");
      ASSERT_TRUE(WriteBytes(victim, precious));
      ASSERT_TRUE(SetFileAttributesW(WidePath(victim).c_str(), victim_attributes));
      // If a link of this kind cannot be made, other victim attributes would not help, so the
      // inner loop is left and the next kind is tried. The victim is made writable first, because
      // Windows does not delete a read-only file.
      if (!c.make(victim, dir_.File("out.dll"))) {
        std::cout << "[ skipped  ] " << c.name << ": this system makes none here\n";
        SetFileAttributesW(WidePath(victim).c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove(victim);
        break;
      }
      ++made;
      // The one combination in which the path stays taken. A read-only victim behind a symbolic
      // link is no obstacle, as the link can be removed without touching the victim.
      const bool stays = c.hard && (victim_attributes & FILE_ATTRIBUTE_READONLY);
      ASSERT_EQ(stays ? static_cast<DWORD>(ERROR_FILE_EXISTS) : 0u, Extract(container, kWantedId));
      EXPECT_EQ(precious, ReadBytes(victim));
      EXPECT_EQ(victim_attributes, GetFileAttributesW(WidePath(victim).c_str()));
      if (!stays) {
        EXPECT_EQ(data, out_bytes());
        EXPECT_FALSE(std::filesystem::is_symlink(dir_.File("out.dll")));
        // The output has just received the entry's read-only and system attributes, which would
        // make the deletion fail.
        ASSERT_TRUE(SetFileAttributesW(out_path().c_str(), FILE_ATTRIBUTE_NORMAL));
        ASSERT_TRUE(DeleteFileW(out_path().c_str()));
        EXPECT_EQ(precious, ReadBytes(victim)) << "deleting the output leaves the victim";
        EXPECT_EQ(victim_attributes, GetFileAttributesW(WidePath(victim).c_str()));
      }
      // Leaves the next round without a victim or a link. Where a hard link is still in place,
      // clearing the victim's attributes clears them for both names, so both can be deleted. The
      // results are ignored because the output may be gone already.
      SetFileAttributesW(WidePath(victim).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(out_path().c_str());
      DeleteFileW(WidePath(victim).c_str());
    }
  }
  // A link to nothing is replaced as well.
  if (MakeSymbolicLink(dir_.File("nowhere.bin"), dir_.File("out.dll"))) {
    ASSERT_EQ(0u, Extract(container, kWantedId));
    EXPECT_EQ(data, out_bytes());
    EXPECT_FALSE(std::filesystem::exists(dir_.File("nowhere.bin")));
  }
  if (made == 0) GTEST_SKIP() << "no links on this system";
}

// ---- entries of 4 GiB and more ------------------------------------------------------------------

TEST_F(ExtractTest, AnEntryOfMoreThan4GiBIsSkippedWhole) {
  // A size kept in 32 bits would shrink to 12345. The skip would then stop inside the first entry
  // and take its data for a header, and the small entry behind it would not be found.
  const HugeContainer huge = MakeHugeContainer((uint64_t{1} << 32) + 12345);
  ASSERT_EQ(0u, Extract(huge.container, kSmallId));
  EXPECT_EQ(huge.small_data, out_bytes());
}

}  // namespace
}  // namespace ctrtest
