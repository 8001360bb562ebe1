// The packaging library's parts that qmbpack added: the checksum summed in pieces, the appended
// block as the packaging step finds and writes it (checked against the launcher's own scan),
// entry ids, GUIDs, file facts, the certificate table's layout, the streamed setup executable
// against the in-memory placement, and entry names made into paths below an output folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "cmdline/appended_args.h"
#include "container/format.h"
#include "pack/appended_args.h"
#include "pack/container_marks.h"
#include "pack/container_writer.h"
#include "pack/entry_ids.h"
#include "pack/file_facts.h"
#include "pack/guid.h"
#include "pack/manifest_writer.h"
#include "pack/output_tree.h"
#include "pack/pe_checksum.h"
#include "pack/pe_sections.h"
#include "pack/setup_build.h"
#include "pack/signature.h"
#include "pack/version_resource.h"
#include "payload/manifest.h"
#include "support/pack_in_memory.h"
#include "support/temp_dir.h"
#include "support/tool_fixture.h"

namespace {

namespace pack = qmb::pack;
using qmbtest::Bytes;
using qmbtest::ReadBytes;
using qmbtest::WriteBytes;

std::u16string LauncherText(const std::vector<uint8_t>& window) {
  WCHAR* text = ScanAppendedBlock(window.data(), window.data() + window.size());
  if (text == nullptr) return u"<none>";
  std::u16string out;
  for (const WCHAR* p = text; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  // The scan hands back memory that the caller frees with MemFree, so the text is copied out
  // first.
  MemFree(text);
  return out;
}

// ---- checksum -----------------------------------------------------------------------------------

TEST(PeChecksumSum, PiecesInAnyOrderGiveTheWholeFilesSum) {
  // The fixed seed gives the same files and cuts on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (size_t size : {5u, 64u, 1001u, 70000u}) {
    // The checksum field is tried at the start, at an odd offset, in the middle and in the last
    // four bytes. For 1001 bytes that is 0, 1, 498 and 997, so it also straddles 16-bit words.
    for (size_t field : {size_t{0}, size_t{1}, (size - 4) / 2, size - 4}) {
      std::vector<uint8_t> file(size);
      for (uint8_t& b : file) b = static_cast<uint8_t>(random());
      // The file still holds random bytes in its checksum field here. The pieces below come from a
      // copy with that field zeroed, so the two sums agree only if this one counts the field as
      // zero.
      const uint32_t whole = qmbtest::ComputePeChecksum(file, field);
      // Cut at random places (odd ones included) and add the pieces backwards.
      std::vector<size_t> cuts = {0, size};
      // Cuts may coincide, which gives pieces of length zero. With 0 and size among them and the
      // list sorted, the pieces cover each byte exactly once.
      for (int i = 0; i < 6; ++i) cuts.push_back(random() % size);
      std::sort(cuts.begin(), cuts.end());
      std::vector<uint8_t> zeroed(file);
      std::fill(zeroed.begin() + field, zeroed.begin() + field + 4, 0);
      pack::PeChecksumSum sum;
      for (size_t i = cuts.size() - 1; i > 0; --i) {
        // Each piece goes in with its offset in the file, because the parity of the offset decides
        // whether a byte is the low or the high half of its 16-bit word. Adding from the back
        // shows that no piece relies on the one before it.
        sum.Add(cuts[i - 1], zeroed.data() + cuts[i - 1], cuts[i] - cuts[i - 1]);
      }
      // Finish takes the file's length, since a PE checksum is the folded word sum plus that
      // length.
      EXPECT_EQ(whole, sum.Finish(size)) << size << " " << field;
    }
  }
  // All zero words sum to zero; a total that is a multiple of 0xFFFF folds to 0xFFFF.
  pack::PeChecksumSum zero;
  // The temporary vector lives until the end of this statement, so its pointer is good for the
  // call. The words sum to 0, and 0 plus the length 10 gives 10.
  zero.Add(0, std::vector<uint8_t>(10).data(), 10);
  EXPECT_EQ(10u, zero.Finish(10));
  const std::vector<uint8_t> ff = {0xFF, 0xFF};
  pack::PeChecksumSum full;
  full.Add(0, ff.data(), 2);
  // One word of 0xFFFF must stay 0xFFFF and not be reduced to 0, so the result is 0xFFFF + 2 =
  // 0x10001.
  EXPECT_EQ(0xFFFFu + 2, full.Finish(2));
}

// ---- appended block -----------------------------------------------------------------------------

TEST(AppendedBlock, LocatedWhereTheLaunchersScanFindsIt) {
  // One window ending and what both scans must make of it. In rows without a block the form, start
  // and text are not compared.
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;  // the last bytes; zeros stand in front
    bool present;
    pack::ArgsForm form;
    size_t start_from_end;  // the block's first byte, counted from the end
    std::vector<uint8_t> text;
  };
  const std::vector<uint8_t> bom = {0xEF, 0xBB, 0xBF};
  // Takes its first argument by value, so bom stays as it is and can be used by several rows.
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The closing marker must be the very last bytes, and the opening marker is the nearest one
  // before it. In "<|a<|b|>" the block is therefore the last 5 bytes, "<|b|>", while in "<|a|>b|>"
  // the inner "|>" is plain text and all 8 bytes belong to it. A UTF-8 mark counts as part of the
  // block when it touches the marker: 3 + 5 = 8. In the odd-distance row a single byte stands
  // between the UTF-16 markers, which is no whole unit.
  const Case cases[] = {
      {"empty text", Bytes("<||>"), true, pack::ArgsForm::kAnsi, 4, {}},
      {"three bytes are no block", Bytes("<|>"), false, pack::ArgsForm::kAnsi, 0, {}},
      {"nearest opening marker", Bytes("<|a<|b|>"), true, pack::ArgsForm::kAnsi, 5, Bytes("b")},
      {"closing marker in the text", Bytes("<|a|>b|>"), true, pack::ArgsForm::kAnsi, 8,
       Bytes("a|>b")},
      {"UTF-8 mark", cat(bom, Bytes("<|x|>")), true, pack::ArgsForm::kUtf8, 8, Bytes("x")},
      {"mark not right before the marker", cat(bom, Bytes("-<|x|>")), true, pack::ArgsForm::kAnsi,
       5, Bytes("x")},
      {"no opening marker", Bytes("abc|>"), false, pack::ArgsForm::kAnsi, 0, {}},
      {"UTF-16",
       {'<', 0, '|', 0, 'h', 0, 'i', 0, '|', 0, '>', 0},
       true,
       pack::ArgsForm::kUtf16,
       12,
       {'h', 0, 'i', 0}},
      {"UTF-16 opening marker at an odd distance",
       {'<', 0, '|', 0, 'h', '|', 0, '>', 0},
       false,
       pack::ArgsForm::kUtf16,
       0,
       {}},
      {"neither closing marker", Bytes("<|x|"), false, pack::ArgsForm::kAnsi, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tail is filled up to 70000 bytes in all, more than the 65535 a block may have, so the
    // scan has to find the block at the end of a larger window.
    std::vector<uint8_t> window(70000 - c.tail.size(), 0);
    window.insert(window.end(), c.tail.begin(), c.tail.end());
    pack::AppendedBlock block;
    // 1000 stands for the file offset of the window's first byte. The start that comes back is an
    // offset in the file: for the UTF-16 row, 1000 + 70000 - 12 = 70988.
    pack::LocateAppendedBlock(window.data(), window.size(), 1000, &block);
    EXPECT_EQ(c.present, block.present);
    // The launcher's scan must agree on whether there is a block. If the two differed, the
    // packaging step could miss or overwrite arguments that the launcher would read.
    EXPECT_EQ(c.present, LauncherText(window) != u"<none>");
    if (!c.present) continue;
    EXPECT_EQ(c.form, block.form);
    EXPECT_EQ(1000 + window.size() - c.start_from_end, block.start);
    EXPECT_EQ(c.text, block.text);
  }
}

// Goes full circle: the encoder writes a block, and both the launcher's scan and the packaging
// library's search must find it again behind other bytes.
TEST(AppendedBlock, EncodedTextReadsBackThroughTheLaunchersScan) {
  struct Case {
    pack::ArgsForm form;
    std::u16string text;
  };
  // The short texts sit right against the markers. "<" gives "<|<|>", where the text and the
  // closing marker's first character look like a nearer opening marker; taking it would lose the
  // text. "|x" puts a bar directly after the opening marker. U+1D11E needs a surrogate pair in
  // UTF-16, and "|> end" shows that a closing marker inside the text is allowed.
  const Case cases[] = {
      {pack::ArgsForm::kAnsi, u"/S /D=C:\\Program Files\\x"},
      {pack::ArgsForm::kAnsi, u""},
      {pack::ArgsForm::kUtf8, u"/name=\u00e9\u20ac \U0001D11E |> end"},
      {pack::ArgsForm::kUtf8, u"<"},
      {pack::ArgsForm::kUtf16, u"/name=\u00e9\u20ac \U0001D11E"},
      {pack::ArgsForm::kUtf16, u"|x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pack::ArgsFormName(c.form));
    std::vector<uint8_t> block;
    ASSERT_EQ("", pack::EncodeAppendedBlock(c.text, c.form, &block));
    std::vector<uint8_t> window(70001, 0);  // an odd length: the UTF-16 form needs no alignment
    window.insert(window.end(), block.begin(), block.end());
    // The text must come back without its markers and without the UTF-8 mark.
    EXPECT_EQ(c.text, LauncherText(window));
    pack::AppendedBlock found;
    pack::LocateAppendedBlock(window.data(), window.size(), 0, &found);
    ASSERT_TRUE(found.present);
    EXPECT_EQ(c.form, found.form);
    // With a base offset of 0, the start equals the number of zero bytes in front. For UTF-8 this
    // is the position of the mark, not of the opening marker.
    EXPECT_EQ(70001u, found.start);
  }
}

// An opening marker in the text would cut it short when read, because the scan takes the nearest
// one, so such a text has to be refused and not written.
TEST(AppendedBlock, TextsThatCannotBeWrittenAreRefused) {
  struct Case {
    pack::ArgsForm form;
    std::u16string text;
    const char* message;
  };
  // The two long rows are one byte over the limit: 32764 units make 2 * 32764 + 8 = 65536 bytes in
  // UTF-16, and 65532 characters make 65532 + 4 = 65536 in ANSI. The text with a NUL is given its
  // length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {pack::ArgsForm::kUtf8, u"a<|b", "opening marker"},
      {pack::ArgsForm::kUtf16, u"<|", "opening marker"},
      {pack::ArgsForm::kAnsi, u"caf\u00e9", "ANSI"},
      {pack::ArgsForm::kUtf8, std::u16string(u"a\0b", 3), "NUL"},
      {pack::ArgsForm::kUtf8, std::u16string(1, static_cast<char16_t>(0xD800)), "surrogate"},
      {pack::ArgsForm::kUtf16, std::u16string(32764, u'x'), "at most 65535"},
      {pack::ArgsForm::kAnsi, std::u16string(65532, u'x'), "at most 65535"},
  };
  for (const Case& c : cases) {
    // The output starts with a known byte, so the check below can show that a refusal leaves the
    // caller's vector untouched.
    std::vector<uint8_t> block = {1};
    const std::string problem = pack::EncodeAppendedBlock(c.text, c.form, &block);
    EXPECT_NE(std::string::npos, problem.find(c.message)) << problem;
    EXPECT_EQ(std::vector<uint8_t>{1}, block);
  }
  // The longest blocks that are still taken.
  std::vector<uint8_t> block;
  EXPECT_EQ("",
            pack::EncodeAppendedBlock(std::u16string(32763, u'x'), pack::ArgsForm::kUtf16, &block));
  // 2 * 32763 + 8 = 65534. The next possible UTF-16 block is two bytes longer and already too
  // long, so 65535 itself is never reached in this form.
  EXPECT_EQ(65534u, block.size());
  EXPECT_EQ("",
            pack::EncodeAppendedBlock(std::u16string(65531, u'x'), pack::ArgsForm::kAnsi, &block));
  // 65531 characters plus the two 2-byte markers fill the limit exactly.
  EXPECT_EQ(65535u, block.size());
}

// ---- ids and GUIDs ------------------------------------------------------------------------------

TEST(EntryIds, ParsedFormattedAndDerived) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t id;
  };
  // A plain id is read as hexadecimal, with or without 0x and with at most 16 digits, so the row
  // with 17 digits fails. After "fixed:" the number is decimal unless it starts with 0x, and it
  // has to fit the low 16 bits: 65535 becomes FFFF, 65536 is refused.
  const Case cases[] = {
      {"0123456789abcdef", true, 0x0123456789ABCDEFull},
      {"0xFFFFFFFFFFFF000F", true, ENGINE_ENTRY_ID},
      {"1", true, 1},
      {"fixed:1", true, 0xFFFFFFFFFFFF0001ull},
      {"fixed:0x11", true, 0xFFFFFFFFFFFF0011ull},
      {"fixed:65535", true, 0xFFFFFFFFFFFFFFFFull},
      {"fixed:65536", false, 0},
      {"fixed:", false, 0},
      {"fixed:1x", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"12345678901234567", false, 0},
      {"xyz", false, 0},
      {"-1", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t id = 0;
    const std::string problem = pack::ParseEntryId(c.text, &id);
    EXPECT_EQ(c.ok, problem.empty()) << c.text << ": " << problem;
    // After a refusal the id is not looked at; the returned message alone tells the caller that it
    // has no value.
    if (c.ok) {
      EXPECT_EQ(c.id, id) << c.text;
    }
  }
  EXPECT_EQ("FFFFFFFFFFFF000F", pack::FormatEntryId(ENGINE_ENTRY_ID));
  EXPECT_TRUE(pack::IsFixedPatternId(ENGINE_ENTRY_ID));
  // The fixed pattern needs all 48 upper bits set. This id lacks the upper half, and the next one
  // lacks just bit 31.
  EXPECT_FALSE(pack::IsFixedPatternId(0x00000000FFFF0001ull));
  EXPECT_FALSE(pack::IsFixedPatternId(0xFFFFFFFF7FFF0001ull));
  // 5 is read-only (1) plus system (4). Ids of the fixed pattern get these attributes, other ids
  // get none.
  EXPECT_EQ(5u, pack::PayloadEntryAttributes(pack::FixedPatternId(6)));
  EXPECT_EQ(0u, pack::PayloadEntryAttributes(0x1234));

  // Folder ids: the same on every run (engines may rely on them across builds), distinct, spread
  // over both halves, never of the fixed pattern.
  EXPECT_EQ(pack::FolderEntryId("docs/readme.txt"), pack::FolderEntryId("docs/readme.txt"));
  // Pinned: a change of the hash would give every folder file of a rebuilt package a new id.
  EXPECT_EQ(0xF83B0E52294130E1ull, pack::FolderEntryId("a.txt"));
  // insert reports false for an id that is already in the set, so a collision among the 5000 names
  // fails the test at once.
  std::set<uint64_t> seen;
  int high_words_set = 0;
  for (int i = 0; i < 5000; ++i) {
    const uint64_t id = pack::FolderEntryId("dir/file" + std::to_string(i) + ".bin");
    EXPECT_FALSE(pack::IsFixedPatternId(id));
    EXPECT_TRUE(seen.insert(id).second);
    // Counts the ids that have bits in both 32-bit halves. A hash that filled one half alone would
    // leave this near 0.
    high_words_set += (id >> 32) != 0 && (id & 0xFFFFFFFFu) != 0;
  }
  // Up to nine ids may have an empty half, so the check asks for a good spread and not for a rule
  // about each id.
  EXPECT_GT(high_words_set, 4990);
}

// Entries of the fixed pattern move to the front, but neither group is sorted: 3 stays before 1 as
// given, and 0x10, 0x20, 0x30 keep their order too.
TEST(EntryIds, FixedPatternEntriesComeFirstInTheirOrder) {
  std::vector<pack::ContainerEntry> entries(5);
  const uint64_t ids[] = {0x10, pack::FixedPatternId(3), 0x20, pack::FixedPatternId(1), 0x30};
  for (size_t i = 0; i < 5; ++i) entries[i].id = ids[i];
  pack::OrderPayload(&entries, [](const pack::ContainerEntry& e) { return e.id; });
  const uint64_t want[] = {pack::FixedPatternId(3), pack::FixedPatternId(1), 0x10, 0x20, 0x30};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(want[i], entries[i].id) << i;
}

TEST(Guids, TextAndMemoryLayout) {
  pack::Guid g{};
  ASSERT_EQ("", pack::ParseGuid("{00112233-4455-6677-8899-AabBccDdEeFf}", &g));
  // The first three groups are little-endian numbers, so 00112233 becomes 33 22 11 00 and 4455
  // becomes 55 44. The last eight bytes stand in the order of the text.
  const pack::Guid want = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(want, g);
  // Formatting gives one spelling, with braces and capitals, whatever the case of the digits that
  // were read.
  EXPECT_EQ("{00112233-4455-6677-8899-AABBCCDDEEFF}", pack::FormatGuid(g));
  pack::Guid bare{};
  EXPECT_EQ("", pack::ParseGuid("00112233-4455-6677-8899-aabbccddeeff", &bare));
  EXPECT_EQ(want, bare);
  // Braces come as a pair or not at all, the hyphens are required at their places, and each digit
  // must be hexadecimal.
  for (const char* bad :
       {"", "{}", "{00112233-4455-6677-8899-AABBCCDDEEFF", "00112233445566778899AABBCCDDEEFF",
        "00112233-4455-6677-8899-AABBCCDDEEFG", "00112233_4455-6677-8899-AABBCCDDEEFF"}) {
    EXPECT_NE("", pack::ParseGuid(bad, &g)) << bad;
  }
  const pack::Guid r1 = pack::RandomGuid(), r2 = pack::RandomGuid();
  EXPECT_NE(r1, r2);
  EXPECT_EQ(0x40, r1[7] & 0xF0);  // version 4 in Data3's high nibble
  // The top two bits of this byte are the variant, binary 10 for GUIDs made by the RFC rules.
  EXPECT_EQ(0x80, r1[8] & 0xC0);
}

// ---- file facts ---------------------------------------------------------------------------------

TEST(FileFacts, TimesAndVersionsOfTheFile) {
  qmbtest::TempDir dir;
  const std::string versioned = dir.File("v.dll"), plain = dir.File("plain.txt");
  ASSERT_TRUE(
      WriteBytes(versioned, qmbtest::MakeVersioned(0x0001000200030004ull, 0x0005000600070008ull)));
  ASSERT_TRUE(WriteBytes(plain, Bytes("not a PE file")));
  // utimensat takes the access time first and the modification time second. They differ so that a
  // mix-up shows, and the half second checks that fractions survive.
  const timespec times[2] = {{1600000000, 0}, {1700000000, 500000000}};
  // Set after the file is written, because writing gives it a new modification time.
  ASSERT_EQ(0, utimensat(AT_FDCWD, versioned.c_str(), times, 0));

  pack::FileFacts facts;
  ASSERT_EQ("", pack::ReadFileFacts(versioned, &facts));
  EXPECT_TRUE(facts.has_version);
  EXPECT_EQ(0x0001000200030004ull, facts.file_version);
  EXPECT_EQ(0x0005000600070008ull, facts.product_version);
  // A version is four 16-bit parts with the highest first, so 0x0001000200030004 reads 1.2.3.4.
  EXPECT_EQ("1.2.3.4", pack::FormatVersion(facts.file_version));
  EXPECT_EQ(pack::FileTimeFromUnix(1700000000, 500000000), facts.last_write_time);
  // The text form stops at whole seconds; the half second set above does not show.
  EXPECT_EQ("2023-11-14 22:13:20 UTC", pack::FormatFileTime(facts.last_write_time));
  // utimensat cannot set a creation time, so there is no expected value to compare with, just that
  // one was filled in.
  EXPECT_NE(0u, facts.creation_time);
  EXPECT_EQ(ReadBytes(versioned).size(), facts.size);

  // The same object is used again on purpose: the version found in the first file must be cleared,
  // or a file without one would seem to have it.
  ASSERT_EQ("", pack::ReadFileFacts(plain, &facts));
  EXPECT_FALSE(facts.has_version);
  EXPECT_EQ(0u, facts.file_version);
  EXPECT_EQ(0u, facts.product_version);

  EXPECT_NE(std::string::npos,
            pack::ReadFileFacts(dir.File("missing"), &facts).find("no such file"));
  EXPECT_NE(std::string::npos, pack::ReadFileFacts(dir.path(), &facts).find("not a regular file"));
}

// ---- certificate table --------------------------------------------------------------------------

TEST(CertificateTable, EntriesMustFillTheTable) {
  // Builds one WIN_CERTIFICATE entry: the length in 4 little-endian bytes, revision 0x0200, type
  // 2, then filler. The length must be at least 8, as the header bytes are written without a
  // check.
  auto entry = [](uint32_t length) {
    std::vector<uint8_t> e(length, 0x30);
    for (int k = 0; k < 4; ++k) e[k] = static_cast<uint8_t>(length >> (8 * k));
    e[4] = 0x00, e[5] = 0x02, e[6] = 0x02, e[7] = 0x00;
    while (e.size() % 8) e.push_back(0);
    // Zeros pad the entry to a multiple of 8 while its length field keeps the unpadded value:
    // length 100 takes 104 bytes, length 20 takes 24.
    return e;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> table;
    const char* problem;  // empty when the table is fine
  };
  std::vector<uint8_t> two = entry(100);
  const std::vector<uint8_t> second = entry(20);
  // The second entry starts at offset 104, past the padding, so a parser that steps by the bare
  // length of 100 would read a wrong header.
  two.insert(two.end(), second.begin(), second.end());
  const Case cases[] = {
      {"one entry", entry(100), ""},
      {"two entries", two, ""},
      {"empty", {}, "empty"},
      {"length beyond the table", entry(100), "does not fit"},
      {"cut inside a header", {1, 2, 3}, "inside an entry header"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> table = c.table;
    // Makes the entry claim 200 bytes in a table of 104. The row is picked by its text, so a
    // change of that text has to be made here too.
    if (std::string(c.what) == "length beyond the table") table[0] = 200;
    pack::CertificateTable result;
    const std::string problem = pack::ParseCertificateTable(table, &result);
    if (*c.problem == 0) {
      EXPECT_EQ("", problem) << c.what;
      // at(0) throws when the list is empty, so a table that parsed without entries also fails
      // here.
      EXPECT_EQ(pack::kWinCertTypePkcsSignedData, result.entries.at(0).type);
      EXPECT_EQ(pack::kWinCertRevision2, result.entries.at(0).revision);
    } else {
      EXPECT_NE(std::string::npos, problem.find(c.problem)) << c.what << ": " << problem;
    }
  }
}

// ---- the encoder's dictionary -------------------------------------------------------------------

TEST(EncoderDictionary, PresetsOwnCappedByTheAnnouncedSizeAndTheInput) {
  // 1 GiB is longer than every dictionary in the table, so in rows with this length the stream
  // does not limit the result.
  constexpr uint64_t kLarge = 1ull << 30;
  struct Case {
    uint32_t preset, announced, explicit_size;
    uint64_t stream;
    uint32_t encoder;
  };
  // Without an explicit size the encoder gets the least of the preset's own window, the announced
  // size and the stream's length, but at least 4096. Preset 9 has 64 MiB of its own, so an
  // announced 16 MiB wins, and a stream of 330000 bytes needs no more than that. An explicit size
  // is kept even for a stream of 100 bytes.
  const Case cases[] = {
      {0, 16u << 20, 0, kLarge, 256u << 10},
      {1, 16u << 20, 0, kLarge, 1u << 20},
      {6, 16u << 20, 0, kLarge, 8u << 20},
      {6 | 0x80000000u, 16u << 20, 0, kLarge, 8u << 20},  // extreme: the same window
      {9, 16u << 20, 0, kLarge, 16u << 20},               // the announced size caps
      {9, 64u << 20, 0, 330000, 330000},                  // a small engine: its own length
      {6, 16u << 20, 0, 100, 4096},                       // never below liblzma's least
      {0, 16u << 20, 12u << 20, 100, 12u << 20},          // explicit: as given
  };
  for (const Case& c : cases) {
    pack::ContainerOptions options;
    options.preset = c.preset;
    options.dictionary_size = c.announced;
    options.encoder_dictionary_size = c.explicit_size;
    EXPECT_EQ(c.encoder, pack::EncoderDictionary(options, c.stream)) << c.preset << " " << c.stream;
  }

  // A stream encoded with the smaller window decodes under the announced one; an explicit window
  // beyond the announced size is refused.
  pack::ContainerOptions options;
  options.preset = 0;
  options.dictionary_size = 16u << 20;
  pack::ContainerEntry entry;
  entry.id = 7;
  // 700000 bytes are well beyond the 256 KiB window of preset 0, so the encoder really works with
  // less than the stream's length.
  entry.data = pack::EntryData::Bytes(qmbtest::MixedBytes(700000, 9));
  std::vector<uint8_t> container;
  ASSERT_EQ("", qmbtest::BuildContainer({entry}, options, &container));
  // The container announces the 16 MiB of the options and not the smaller window used for
  // encoding. The size is a 4-byte little-endian number at offset 73, so the compressed data start
  // at 77.
  EXPECT_EQ(16u << 20, ReadLe32(&container[73]));
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_options_lzma lzma{};
  lzma.dict_size = 16u << 20;
  // A raw decoder reads no header, so it must be told the parameters the stream was encoded with.
  // Other values would decode to wrong bytes or to an error.
  lzma.lc = 3, lzma.lp = 0, lzma.pb = 2;
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  ASSERT_EQ(LZMA_OK, lzma_raw_decoder(&stream, filters));
  // 64 bytes come before the entry's data in the decoded stream. The 16 spare bytes leave room for
  // output beyond the expected end, so it would be noticed.
  std::vector<uint8_t> decoded(64 + 700000 + 16);
  stream.next_in = container.data() + 77;
  stream.avail_in = container.size() - 77;
  stream.next_out = decoded.data();
  stream.avail_out = decoded.size();
  // A raw LZMA1 stream carries no length, so this result also shows that the encoder wrote an end
  // marker.
  EXPECT_EQ(LZMA_STREAM_END, lzma_code(&stream, LZMA_FINISH));
  EXPECT_EQ(64u + 700000u, decoded.size() - stream.avail_out);
  lzma_end(&stream);
  EXPECT_TRUE(std::equal(entry.data.bytes.begin(), entry.data.bytes.end(), decoded.begin() + 64));

  // A window of 32 MiB could refer back further than a reader with the announced 16 MiB remembers,
  // so the options are refused before anything is encoded.
  options.encoder_dictionary_size = 32u << 20;
  EXPECT_NE(std::string::npos, pack::CheckContainerInput({entry}, options)
                                   .find("larger than the dictionary the container announces"));
}

// ---- the streamed setup executable --------------------------------------------------------------

TEST(BuildSetupFile, EqualsTheInMemoryPlacementByteForByte) {
  // Builds the same setup twice, once through BuildSetupFile and once from containers placed in
  // memory, and compares all bytes. A change to the layout has to be made on both ways to keep
  // them equal.
  qmbtest::TempDir dir;
  const std::string launcher = dir.File("loader.exe"), engine = dir.File("QMB.DLL");
  ASSERT_TRUE(WriteBytes(launcher, qmbtest::MakeLauncher()));
  ASSERT_TRUE(WriteBytes(engine, qmbtest::MakeEngine()));
  pack::SetupRequest request;
  request.launcher_path = launcher;
  pack::FileFacts facts;
  ASSERT_EQ("", pack::ReadFileFacts(engine, &facts));
  // The 5 is the same value that PayloadEntryAttributes gives for ids of the fixed pattern, to
  // which the engine's id belongs.
  request.engine = pack::EntryFromFile(ENGINE_ENTRY_ID, engine, 5, facts);
  for (int i = 0; i < 3; ++i) {
    const std::string file = dir.File("p" + std::to_string(i));
    // The files have 50000, 50777 and 51554 bytes, so sizes or offsets swapped between entries
    // would change the result.
    ASSERT_TRUE(WriteBytes(file, qmbtest::MixedBytes(50000 + 777 * i, i + 1)));
    ASSERT_EQ("", pack::ReadFileFacts(file, &facts));
    request.payload.push_back(pack::EntryFromFile(pack::FixedPatternId(i + 1), file, 5, facts));
  }
  ASSERT_EQ("", pack::ParseGuid("{01234567-89AB-CDEF-0123-456789ABCDEF}", &request.package_id));
  // Fills in both sets of options, so it has to come before the dictionary sizes are replaced
  // below.
  pack::DefaultContainerOptions(request.package_id, &request.engine_options,
                                &request.payload_options);
  // Small dictionaries keep the reference build's memory low; the layout does not depend on them.
  request.engine_options.dictionary_size = 1u << 20;
  request.payload_options.dictionary_size = 1u << 20;
  request.version_values = {{u"ProductName", u"Fixture"}, {u"Arguments", u"/a /b"}};
  pack::SetupResult result;
  ASSERT_EQ("", pack::BuildSetupFile(request, dir.File("setup.exe"), &result));
  const std::vector<uint8_t> streamed = ReadBytes(dir.File("setup.exe"));

  // The same from the in-memory pieces.
  std::vector<uint8_t> reference_launcher = ReadBytes(launcher);
  // The package code is given by hand here but not in the request above: BuildSetupFile adds it
  // from the package id, in the braced form with capitals.
  ASSERT_EQ(
      "", pack::ApplyVersionValues(&reference_launcher,
                                   {{u"ProductName", u"Fixture"},
                                    {u"Arguments", u"/a /b"},
                                    {u"PackageCode", u"{01234567-89AB-CDEF-0123-456789ABCDEF}"}}));
  std::vector<uint8_t> stub, arch, reference;
  pack::ContainerOptions engine_options = request.engine_options,
                         payload_options = request.payload_options;
  // Both containers must carry the request's package id, or the reference would differ from the
  // streamed file in those bytes.
  engine_options.package_id = payload_options.package_id = request.package_id;
  ASSERT_EQ("", qmbtest::BuildContainer({request.engine}, engine_options, &stub));
  ASSERT_EQ("", qmbtest::BuildContainer(request.payload, payload_options, &arch));
  ASSERT_EQ("", qmbtest::PlaceContainers(reference_launcher, stub, arch, &reference));
  EXPECT_EQ(reference.size(), streamed.size());
  // Compared as a bool, so a failure does not print two whole executables; the sizes checked just
  // before give the first hint.
  EXPECT_TRUE(reference == streamed);
  // Equal files could still share a wrong checksum, so it is also worked out from the finished
  // bytes.
  EXPECT_EQ("", qmbtest::VerifyPeChecksum(streamed));
  EXPECT_EQ(stub.size(), result.engine_length);
  EXPECT_EQ(arch.size(), result.payload_length);
  EXPECT_EQ(streamed.size(), result.file_size);
  EXPECT_TRUE(qmbtest::TemporaryFiles(dir.path()).empty());
}

// Each row spoils one thing in a request that is otherwise complete, and the build must name the
// problem and leave neither the setup nor a temporary file.
TEST(BuildSetupFile, RefusalsLeaveNoOutput) {
  qmbtest::TempDir dir;
  const std::string launcher = dir.File("loader.exe"), engine = dir.File("QMB.DLL");
  ASSERT_TRUE(WriteBytes(launcher, qmbtest::MakeLauncher()));
  ASSERT_TRUE(WriteBytes(engine, qmbtest::MakeEngine()));
  ASSERT_TRUE(WriteBytes(dir.File("plain"), Bytes("plain text")));
  pack::FileFacts facts;
  // These facts of the engine are also handed to the payload entries below, even for a file that
  // does not exist, so the missing file is left for the build itself to find.
  ASSERT_EQ("", pack::ReadFileFacts(engine, &facts));
  struct Case {
    const char* what;
    std::function<void(pack::SetupRequest*)> change;
    const char* message;
  };
  const Case cases[] = {
      {"missing launcher", [&](pack::SetupRequest* s) { s->launcher_path = dir.File("none.exe"); },
       "none.exe\": no such file"},
      {"launcher not a PE", [&](pack::SetupRequest* s) { s->launcher_path = dir.File("plain"); },
       "plain\": not a PE file"},
      {"engine as launcher", [&](pack::SetupRequest* s) { s->launcher_path = engine; },
       "it is a DLL"},
      {"engine not a PE", [&](pack::SetupRequest* s) { s->engine.data.path = dir.File("plain"); },
       "plain\": not a PE file"},
      {"launcher as engine", [&](pack::SetupRequest* s) { s->engine.data.path = launcher; },
       "it is not a DLL"},
      {"value too long",
       [](pack::SetupRequest* s) {
         // 64 units are one more than the slot of 63 holds.
         s->version_values = {{u"Email", std::u16string(64, u'e')}};
       },
       "Email: 64 UTF-16 units, its slot holds at most 63"},
      {"duplicate ids",
       [&](pack::SetupRequest* s) {
         // Both entries are fine alone; what is refused is the id 7 used for two of them.
         s->payload.push_back(pack::EntryFromFile(7, dir.File("plain"), 0, facts));
         s->payload.push_back(pack::EntryFromFile(7, dir.File("plain"), 0, facts));
       },
       "given twice"},
      {"missing payload file",
       [&](pack::SetupRequest* s) {
         s->payload.push_back(pack::EntryFromFile(7, dir.File("gone"), 0, facts));
       },
       "no such file"},
  };
  for (const Case& c : cases) {
    // A new request for each row keeps one row's damage out of the next.
    pack::SetupRequest request;
    request.launcher_path = launcher;
    request.engine = pack::EntryFromFile(ENGINE_ENTRY_ID, engine, 5, facts);
    pack::DefaultContainerOptions(request.package_id, &request.engine_options,
                                  &request.payload_options);
    request.engine_options.dictionary_size = request.payload_options.dictionary_size = 1u << 20;
    // Runs after the valid values are set, so what it changes is what the build sees.
    c.change(&request);
    pack::SetupResult result;
    const std::string problem = pack::BuildSetupFile(request, dir.File("setup.exe"), &result);
    EXPECT_NE(std::string::npos, problem.find(c.message)) << c.what << ": " << problem;
    EXPECT_FALSE(std::filesystem::exists(dir.File("setup.exe"))) << c.what;
    EXPECT_TRUE(qmbtest::TemporaryFiles(dir.path()).empty()) << c.what;
  }
}

// ---- entry names as paths -----------------------------------------------------------------------

// The parts below the output folder, by POSIX and by Windows rules: where a name stays, where it
// keeps its last part alone, and what Windows takes for the same name or cannot hold.
TEST(EntryNames, BecomePartsBelowTheOutputFolder) {
  struct Case {
    std::string name;
    const char* posix;    // the parts joined by '|', or "!" and a part of the refusal
    const char* windows;  // the same by Windows rules
  };
  // Under Windows rules a backslash also separates parts and trailing dots and blanks fall away:
  // "y /z. ." becomes y and z, and "..." has nothing left, so it is refused. A single letter
  // before a colon is a drive and is dropped, while "ab:c" is refused. A name that climbs above
  // the folder or is absolute keeps its last part: "a/../../etc/x" gives x.
  const Case cases[] = {
      {"a.txt", "a.txt", "a.txt"},
      {"docs/readme.txt", "docs|readme.txt", "docs|readme.txt"},
      {".//docs///x", "docs|x", "docs|x"},
      {"a/b/../c", "a|c", "a|c"},
      {"../x", "x", "x"},  // climbs out: the last part alone
      {"a/../../etc/x", "x", "x"},
      {"/etc/passwd", "passwd", "passwd"},
      {"a\\b", "a\\b", "a|b"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x", "x"},
      {"C:x", "C:x", "x"},
      {"C:\\Windows\\x.dll", "C:\\Windows\\x.dll", "x.dll"},
      {"x.", "x.", "x"},  // trailing dots and blanks: Windows drops them
      {"y /z. .", "y |z. .", "y|z"},
      {"...", "...", "!dots and blanks"},
      {"a:b", "a:b", "b"},                  // drive A:, relative to its folder
      {"ab:c", "ab:c", "!does not allow"},  // on NTFS a stream of ab
      {"a|b", "a|b", "!does not allow"},
      {"t\x01", "t\x01", "!does not allow"},
      {"", "!no file name", "!no file name"},
      {"a/..", "!no file name", "!no file name"},
      {std::string("a\0b", 3), "!NUL", "!NUL"},
  };
  for (const Case& c : cases) {
    // The rules are chosen by an argument and not by the host, so the Windows column is checked on
    // every system.
    for (const bool windows : {false, true}) {
      SCOPED_TRACE(c.name + (windows ? " (Windows)" : " (POSIX)"));
      const std::string want = windows ? c.windows : c.posix;
      std::vector<std::string> parts;
      const std::string problem = pack::SplitEntryName(c.name, windows, &parts);
      // For a refusal the text after the "!" must occur in the message, and the parts are not
      // looked at.
      if (want[0] == '!') {
        EXPECT_NE(std::string::npos, problem.find(want.substr(1))) << problem;
        continue;
      }
      EXPECT_EQ("", problem);
      std::string joined;
      // The bar goes before every part except the first, so docs and readme.txt give
      // "docs|readme.txt".
      for (const std::string& part : parts) joined += (joined.empty() ? "" : "|") + part;
      EXPECT_EQ(want, joined);
    }
  }
}

// ---- the manifest writer ------------------------------------------------------------------------

// A manifest of two folders and two files with every text and a program to run.
pack::Manifest SampleManifest() {
  pack::Manifest m;
  // Sixteen different bytes, 1 to 16, so a shifted or swapped byte of the id would show.
  for (size_t i = 0; i < 16; ++i) m.package_id[i] = static_cast<uint8_t>(i + 1);
  m.product_name = "Demo \xC3\xA9";
  m.product_version = "1.2";
  m.install_dir = "%ProgramFiles%\\Demo";
  m.has_run = true;
  m.run_program = "bin/app.exe";
  m.run_arguments = "/quiet \"a b\"";
  m.run_no_wait = true;
  // A folder must come after its parent, so "bin" stands before "bin/empty"; one of the refusal
  // rows swaps these two.
  m.folders = {{"bin", 0x10, 111}, {"bin/empty", 0x11, 222}};
  pack::ManifestFile app{7, 3, 0x20, 333, {}, "bin/app.exe"};
  // One byte that is not zero makes this digest differ from that of the other file, so digests
  // given to the wrong file are noticed.
  app.sha256[0] = 0xAB;
  // An empty file with an id of the fixed pattern, so size 0 and an id with its top bits set both
  // pass through writer and reader.
  pack::ManifestFile zero{0xFFFFFFFFFFFF0001ull, 0, 5, 444, {}, "LICENSE"};
  m.files = {app, zero};
  return m;
}

// The reader is used in its required order: ask for the scratch size, parse with a buffer of that
// size, then set the cursor and step through the items.
TEST(ManifestWriter, TheLibraryReadsBackWhatItWrites) {
  const pack::Manifest m = SampleManifest();
  std::vector<uint8_t> bytes;
  ASSERT_EQ("", pack::WriteManifest(m, &bytes));
  DWORD scratch_size = 0;
  ASSERT_EQ(0u, ManifestScratchSize(bytes.data(), static_cast<DWORD>(bytes.size()), &scratch_size));
  // The extra byte keeps the vector from being empty, whose data() may be null. The parser is
  // still told the size it asked for.
  std::vector<uint8_t> scratch(scratch_size + 1);
  ManifestInfo info;
  ASSERT_EQ(0u, ManifestParse(bytes.data(), static_cast<DWORD>(bytes.size()), scratch.data(),
                              scratch_size, &info));
  // A manifest string is a pointer with a length, so the length sets its end and not a NUL.
  const auto text = [](const ManifestString& t) {
    return std::string(reinterpret_cast<const char*>(t.Bytes), t.Length);
  };
  EXPECT_EQ(0, std::memcmp(m.package_id.data(), info.PackageId, 16));
  EXPECT_EQ(2u, info.FileCount);
  EXPECT_EQ(2u, info.FolderCount);
  // The sum of the file sizes: 3 for the program and 0 for the empty file.
  EXPECT_EQ(3u, info.DataBytes);
  EXPECT_EQ(m.product_name, text(info.ProductName));
  EXPECT_EQ(m.product_version, text(info.ProductVersion));
  EXPECT_EQ(m.install_dir, text(info.InstallDir));
  EXPECT_TRUE(info.HasRun);
  EXPECT_EQ(MANIFEST_RUN_NO_WAIT, info.RunFlags);
  EXPECT_EQ(m.run_program, text(info.RunProgram));
  EXPECT_EQ(m.run_arguments, text(info.RunArguments));
  ManifestCursor cursor;
  ManifestItem item;
  ManifestFirst(&info, &cursor);
  // Folders come out before files, each group in the order it was written, so the two loops share
  // one cursor and must stay in this order.
  for (const pack::ManifestFolder& f : m.folders) {
    // Stops the test when no item comes, as the checks below would otherwise compare what an
    // earlier step left in it.
    ASSERT_TRUE(ManifestNext(bytes.data(), &info, &cursor, &item));
    EXPECT_EQ(MANIFEST_RECORD_FOLDER, item.Kind);
    EXPECT_EQ(f.path, text(item.Path));
    EXPECT_EQ(f.attributes, item.Attributes);
    EXPECT_EQ(f.last_write_time, item.LastWrite);
  }
  for (const pack::ManifestFile& f : m.files) {
    ASSERT_TRUE(ManifestNext(bytes.data(), &info, &cursor, &item));
    EXPECT_EQ(MANIFEST_RECORD_FILE, item.Kind);
    EXPECT_EQ(f.path, text(item.Path));
    EXPECT_EQ(f.id, item.EntryId);
    EXPECT_EQ(f.size, item.Size);
    EXPECT_EQ(f.attributes, item.Attributes);
    EXPECT_EQ(f.last_write_time, item.LastWrite);
    EXPECT_EQ(0, std::memcmp(f.sha256.data(), item.Sha256, 32));
  }
  // After two folders and two files there is nothing more: the records for the package, the texts
  // and the end are not handed out as items.
  EXPECT_FALSE(ManifestNext(bytes.data(), &info, &cursor, &item));
  // Without texts and program the manifest has none of their records.
  pack::Manifest bare;
  // bytes still holds the sample manifest, so the exact size below also shows that the writer
  // replaces the old content and does not append.
  ASSERT_EQ("", pack::WriteManifest(bare, &bytes));
  EXPECT_EQ(MANIFEST_HEADER_SIZE + 8 + 32 + 8 + 32, bytes.size());  // PACKAGE and END only
}

// Each row breaks one rule in the sample manifest. The writer must refuse it with a message that
// names the rule, so a manifest that no reader accepts is never written.
TEST(ManifestWriter, RefusesWhatAReaderWouldRefuse) {
  struct Row {
    const char* what;
    std::function<void(pack::Manifest*)> change;
    const char* message;
  };
  // Paths are compared as Windows does, so the file "BIN" clashes with the folder "bin". The long
  // text is one byte over the limit of 4096, and the byte FF cannot occur in UTF-8 at all.
  const Row rows[] = {
      {"a folder before its parent",
       [](pack::Manifest* m) { std::swap(m->folders[0], m->folders[1]); },
       "comes before its folder \"bin\""},
      {"a file whose folder is missing",
       [](pack::Manifest* m) { m->files[0].path = "lib/app.exe"; },
       "its folder \"lib\" is not in the manifest"},
      {"a file and a folder under one key", [](pack::Manifest* m) { m->files[1].path = "BIN"; },
       "another path has the same name to Windows"},
      {"a bad name", [](pack::Manifest* m) { m->files[1].path = "nul.txt"; },
       "a reserved device name"},
      {"a bad program", [](pack::Manifest* m) { m->run_program = "../x.exe"; },
       "the program to run"},
      {"a long text", [](pack::Manifest* m) { m->install_dir = std::string(4097, 'x'); },
       "more than 4096"},
      {"a NUL in a text", [](pack::Manifest* m) { m->product_name = std::string("a\0b", 3); },
       "holds a NUL character"},
      {"a text that is not UTF-8", [](pack::Manifest* m) { m->product_version = "\xFF"; },
       "not valid UTF-8"},
  };
  for (const Row& row : rows) {
    pack::Manifest m = SampleManifest();
    row.change(&m);
    // The output starts with content because a refusal must empty it. EncodeAppendedBlock does the
    // opposite and leaves its output as it was.
    std::vector<uint8_t> bytes = {1, 2, 3};
    const std::string problem = pack::WriteManifest(m, &bytes);
    EXPECT_NE(std::string::npos, problem.find(row.message)) << row.what << ": " << problem;
    EXPECT_TRUE(bytes.empty()) << row.what;
  }
}

}  // namespace
