// The manifest reader: a sound manifest read whole, then one table of manifests that each differ
// from it in one way (their END digest made to match, so that the rule itself is what refuses
// them), and every single-byte change and every truncation of the sound one. Both builds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "payload/manifest.h"
#include "support/manifest_bytes.h"

namespace {

using qmbtest::EndRecord;
using qmbtest::FileRecord;
using qmbtest::FolderRecord;
using qmbtest::LayOut;
using qmbtest::ManifestLayout;
using qmbtest::ManifestRecord;
using qmbtest::PackageRecord;
using qmbtest::RunRecord;
using qmbtest::TextRecord;
using Records = std::vector<ManifestRecord>;
using Bytes = std::vector<uint8_t>;

// Sixteen different values, so that a PackageId read from the wrong offset or with its bytes
// swapped cannot compare equal.
const uint8_t kPackageId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Positions in Standard().
constexpr size_t kPackage = 0, kName = 1, kRun = 4, kFirstFolder = 5, kFirstFile = 8, kEnd = 11;

// The numbers in PACKAGE have to agree with the rest: three files, three folders, and 3 + 0 + 5 =
// 8 data bytes. A record added, removed or moved here also shifts the position constants above,
// which the table's rows index with. The folder name is split into two literals because a hex
// escape takes every hex digit that follows: unsplit, the "be" of "bersicht" would become part of
// \x9C.
Records Standard() {
  return {
      PackageRecord(kPackageId, 3, 3, 8),
      TextRecord(MANIFEST_TEXT_PRODUCT_NAME, "Product"),
      TextRecord(MANIFEST_TEXT_PRODUCT_VERSION, "1.2.3"),
      TextRecord(MANIFEST_TEXT_INSTALL_DIR, "%ProgramFiles%\\Product"),
      RunRecord(MANIFEST_RUN_NO_WAIT, "bin/tool.exe", "--first \"a b\""),
      FolderRecord("bin"),
      FolderRecord("docs", 0x11, 5),
      FolderRecord("docs/\xC3\x9C"
                   "bersicht"),
      FileRecord(0x10, {'a', 'b', 'c'}, "bin/tool.exe", 0x21, 77),
      FileRecord(0x11, {}, "docs/empty.txt"),
      FileRecord(0x12, {'h', 'e', 'l', 'l', 'o'}, "read me \xC3\xBC.txt"),
      EndRecord(),
  };
}

// Error 0 means success. After a refusal info holds nothing to rely on, so the tests look at error
// first.
struct Parsed {
  DWORD error = 0;
  ManifestInfo info{};
};

// Runs the two steps in the order the reader needs: ask for the scratch size, then parse with a
// buffer of that size. A refusal from either step ends up in error, so a test does not see which
// one refused. The scratch buffer is gone on return, so what callers read from info afterwards
// must not lie in it. A caller that reads strings out of info must also keep the manifest's bytes
// alive, which rules out passing a temporary.
Parsed Parse(const Bytes& bytes) {
  Parsed parsed;
  DWORD scratch_size = 0;
  parsed.error = ManifestScratchSize(bytes.data(), static_cast<DWORD>(bytes.size()), &scratch_size);
  if (parsed.error != 0) return parsed;
  // One byte more than asked for, so that data() is a real pointer even for a size of 0. The
  // parser is still told the exact size.
  std::vector<uint8_t> scratch(scratch_size + 1);
  parsed.error = ManifestParse(bytes.data(), static_cast<DWORD>(bytes.size()), scratch.data(),
                               scratch_size, &parsed.info);
  return parsed;
}

// Copies by length, because a ManifestString is a pointer and a byte count; nothing here relies on
// a terminating NUL.
std::string Str(const ManifestString& s) {
  return std::string(reinterpret_cast<const char*>(s.Bytes), s.Length);
}

// Keeps the laid-out bytes in a named variable for the whole test: the strings, the digest pointer
// and the walk are all read after Parse has returned.
TEST(Manifest, ReadsEveryFieldOfASoundManifest) {
  const Bytes bytes = LayOut(Standard());
  const Parsed parsed = Parse(bytes);
  ASSERT_EQ(parsed.error, 0u);
  const ManifestInfo& info = parsed.info;
  EXPECT_EQ(Bytes(info.PackageId, info.PackageId + 16), Bytes(kPackageId, kPackageId + 16));
  EXPECT_EQ(info.FileCount, 3u);
  EXPECT_EQ(info.FolderCount, 3u);
  EXPECT_EQ(info.DataBytes, 8u);
  EXPECT_EQ(Str(info.ProductName), "Product");
  EXPECT_EQ(Str(info.ProductVersion), "1.2.3");
  EXPECT_EQ(Str(info.InstallDir), "%ProgramFiles%\\Product");
  EXPECT_TRUE(info.HasRun);
  EXPECT_EQ(info.RunFlags, MANIFEST_RUN_NO_WAIT);
  EXPECT_EQ(Str(info.RunProgram), "bin/tool.exe");
  EXPECT_EQ(Str(info.RunArguments), "--first \"a b\"");
  // The length is in bytes and takes in folders as well as files. The longest path is the
  // folder's: 5 for "docs/", 2 for the one non-ASCII letter and 8 for "bersicht" make 15, against
  // 14 for "docs/empty.txt". Counted in characters the two would tie at 14.
  EXPECT_EQ(info.LongestPath, std::string("docs/\xC3\x9C"
                                          "bersicht")
                                  .size());

  struct Seen {
    DWORD kind, index;
    std::string path;
  };
  std::vector<Seen> seen;
  ManifestCursor cursor;
  ManifestFirst(&info, &cursor);
  ManifestItem item;
  const ManifestItem* tool = nullptr;
  std::vector<ManifestItem> items;
  // Each step overwrites the same item, so it is copied into items, and its path into seen, before
  // the next call. The walk needs the manifest's bytes again as well as info and the cursor.
  while (ManifestNext(bytes.data(), &info, &cursor, &item)) {
    seen.push_back({item.Kind, item.Index, Str(item.Path)});
    items.push_back(item);
  }
  ASSERT_EQ(seen.size(), 6u);
  const char* paths[] = {"bin",
                         "docs",
                         "docs/\xC3\x9C"
                         "bersicht",
                         "bin/tool.exe",
                         "docs/empty.txt",
                         "read me \xC3\xBC.txt"};
  // Folders come before files, each kind in the order of its records, and Index starts again at 0
  // for the files: position 3 of the walk is file 0, hence i % 3.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(seen[i].kind, i < 3 ? MANIFEST_RECORD_FOLDER : MANIFEST_RECORD_FILE);
    EXPECT_EQ(seen[i].index, i % 3);
    EXPECT_EQ(seen[i].path, paths[i]);
  }
  // Item 1 is "docs", the folder that was given attributes and a time of its own, so default
  // values cannot pass for values that were read. A folder has no content, so its digest pointer
  // is null.
  EXPECT_EQ(items[1].Attributes, 0x11u);
  EXPECT_EQ(items[1].LastWrite, 5u);
  EXPECT_EQ(items[1].Sha256, nullptr);
  // Position 3 is the first file, after the three folders.
  tool = &items[3];
  EXPECT_EQ(tool->EntryId, 0x10u);
  EXPECT_EQ(tool->Size, 3u);
  EXPECT_EQ(tool->Attributes, 0x21u);
  EXPECT_EQ(tool->LastWrite, 77u);
  uint8_t abc[32];
  // The expected digest is computed from the content itself and not taken from the record, so it
  // checks the pointer's target independently of the laid-out bytes.
  PayloadSha256Of("abc", 3, abc);
  ASSERT_NE(tool->Sha256, nullptr);
  EXPECT_EQ(Bytes(tool->Sha256, tool->Sha256 + 32), Bytes(abc, abc + 32));
  // The walk can start again.
  ManifestFirst(&info, &cursor);
  ASSERT_TRUE(ManifestNext(bytes.data(), &info, &cursor, &item));
  EXPECT_EQ(Str(item.Path), "bin");
}

// PACKAGE and END alone are enough. What is absent shows as length 0 or a false HasRun. The bytes
// given to Parse are a temporary, so only lengths and flags are read from info here.
TEST(Manifest, TheLeastManifestHasNoTextsNoRunNoItems) {
  const Parsed parsed = Parse(LayOut({PackageRecord(kPackageId, 0, 0, 0), EndRecord()}));
  ASSERT_EQ(parsed.error, 0u);
  EXPECT_EQ(parsed.info.ProductName.Length, 0u);
  EXPECT_EQ(parsed.info.InstallDir.Length, 0u);
  EXPECT_FALSE(parsed.info.HasRun);
  EXPECT_EQ(parsed.info.RunProgram.Length, 0u);
  ManifestCursor cursor;
  ManifestItem item;
  ManifestFirst(&parsed.info, &cursor);
  // With both counts at 0 the walk has to end before it touches the manifest, which is why a null
  // pointer can stand in for the bytes.
  EXPECT_FALSE(ManifestNext(nullptr, &parsed.info, &cursor, &item));
}

// Each row changes the standard records (or the header's layout) in one way; the END digest is
// computed over the changed bytes.
struct Row {
  // Printed when the row fails; the only way to tell which row it was.
  const char* what;
  std::function<void(Records&, ManifestLayout&)> change;
  DWORD expected;
};

void Erase(Records& r, size_t at) { r.erase(r.begin() + static_cast<long>(at)); }
// The target index counts after the removal. Moving kName (1) to kRun (4) first lets RUN slide
// down to 3, so the text lands right behind it; moving kRun (4) to 5 puts RUN between the first
// and the second folder.
void Move(Records& r, size_t from, size_t to) {
  ManifestRecord moved = r[from];
  Erase(r, from);
  r.insert(r.begin() + static_cast<long>(to), moved);
}
// The offset counts from the start of the record's body, not of its header, and is not checked:
// the field must lie inside the body. In PACKAGE, FileCount is at 16, FolderCount at 20 and
// DataBytes at 24; in RUN, the program's length is at 4.
void SetLe32(ManifestRecord& r, size_t at, uint32_t v) { WriteLe32(r.body.data() + at, v); }
void SetLe64(ManifestRecord& r, size_t at, uint64_t v) { WriteLe64(r.body.data() + at, v); }
// The flags decide how the reader treats the record, not this helper's name: rows that pass 1
// expect an unknown type to be skipped when it stands after PACKAGE and before END, while the row
// that passes 2 expects ERROR_UNSUPPORTED_TYPE.
ManifestRecord Optional(uint16_t type, uint16_t flags) {
  return ManifestRecord{type, flags, {1, 2, 3}};
}

// The standard records with the third file's path replaced.
std::function<void(Records&, ManifestLayout&)> FilePath(const std::string& path) {
  // The path is captured by value, since the rows live on long after the argument is gone. The new
  // record keeps the five content bytes, so FileCount and DataBytes still hold and only the path
  // can be the reason for a refusal.
  return [path](Records& r, ManifestLayout&) {
    r[kFirstFile + 2] = FileRecord(0x12, {'h', 'e', 'l', 'l', 'o'}, path);
  };
}

// The expected code tells the kinds of refusal apart: ERROR_UNSUPPORTED_TYPE for a newer version
// or an unknown mandatory record, ERROR_INVALID_NAME for a bad or colliding path,
// ERROR_INVALID_DATA for the rest. A FOLDER body shows the border: 15 bytes cut into the fixed
// fields and are invalid data, 16 bytes leave an empty path and are an invalid name. The record
// counts 11 and 13 are one off the 12 records of Standard().
const Row kRows[] = {
    // What a later or an earlier version of the format may do.
    {"an optional record of an unknown type between the files",
     [](Records& r, ManifestLayout&) { r.insert(r.begin() + kFirstFile + 1, Optional(77, 1)); }, 0},
    {"an optional record of an unknown type before the texts",
     [](Records& r, ManifestLayout&) { r.insert(r.begin() + 1, Optional(9, 1)); }, 0},
    {"a mandatory record of an unknown type",
     [](Records& r, ManifestLayout&) { r.insert(r.begin() + kFirstFile, Optional(9, 2)); },
     ERROR_UNSUPPORTED_TYPE},
    {"a newer version", [](Records&, ManifestLayout& l) { l.version = 2; }, ERROR_UNSUPPORTED_TYPE},
    {"version 0", [](Records&, ManifestLayout& l) { l.version = 0; }, ERROR_INVALID_DATA},
    {"a longer PACKAGE and END body",
     [](Records& r, ManifestLayout&) {
       // The extra PACKAGE byte is not what gets refused: the next row lengthens PACKAGE alone and
       // expects success.
       r[kPackage].body.push_back(0);
       r[kEnd].body = Bytes(40, 0);  // a digest that cannot match: the longer END is refused here
     },
     ERROR_INVALID_DATA},
    {"a longer PACKAGE body", [](Records& r, ManifestLayout&) { r[kPackage].body.resize(40); }, 0},
    {"a text of an unknown key",
     [](Records& r, ManifestLayout&) { r.insert(r.begin() + 1, TextRecord(99, "later")); }, 0},
    {"texts of 4096 bytes",
     [](Records& r, ManifestLayout&) { r[kName] = TextRecord(1, std::string(4096, 'x')); }, 0},
    // Header and framing.
    {"a wrong magic", [](Records&, ManifestLayout& l) { l.magic ^= 1; }, ERROR_INVALID_DATA},
    {"one record more than counted", [](Records&, ManifestLayout& l) { l.record_count = 11; },
     ERROR_INVALID_DATA},
    {"one record fewer than counted", [](Records&, ManifestLayout& l) { l.record_count = 13; },
     ERROR_INVALID_DATA},
    {"a TotalSize that is not the size", [](Records&, ManifestLayout& l) { l.total_size = 20000; },
     ERROR_INVALID_DATA},
    {"a record after END", [](Records& r, ManifestLayout&) { r.push_back(Optional(77, 1)); },
     ERROR_INVALID_DATA},
    {"two END records", [](Records& r, ManifestLayout&) { r.insert(r.end() - 1, EndRecord()); },
     ERROR_INVALID_DATA},
    {"no END record", [](Records& r, ManifestLayout&) { r.pop_back(); }, ERROR_INVALID_DATA},
    {"END with Flags set (the one header the digest does not cover)",
     [](Records& r, ManifestLayout&) { r[kEnd].flags = MANIFEST_RECORD_OPTIONAL; },
     ERROR_INVALID_DATA},
    {"an END body of 31 bytes", [](Records& r, ManifestLayout&) { r[kEnd].body = Bytes(31, 0); },
     ERROR_INVALID_DATA},
    // Order and counts of the records.
    {"a text before PACKAGE", [](Records& r, ManifestLayout&) { Move(r, kName, 0); },
     ERROR_INVALID_DATA},
    {"an optional record before PACKAGE",
     [](Records& r, ManifestLayout&) { r.insert(r.begin(), Optional(77, 1)); }, ERROR_INVALID_DATA},
    {"a second PACKAGE", [](Records& r, ManifestLayout&) { r.insert(r.begin() + 1, r[kPackage]); },
     ERROR_INVALID_DATA},
    {"a text after RUN", [](Records& r, ManifestLayout&) { Move(r, kName, kRun); },
     ERROR_INVALID_DATA},
    {"a second RUN", [](Records& r, ManifestLayout&) { r.insert(r.begin() + kRun, r[kRun]); },
     ERROR_INVALID_DATA},
    {"RUN after a folder", [](Records& r, ManifestLayout&) { Move(r, kRun, kFirstFolder); },
     ERROR_INVALID_DATA},
    {"a folder after a file",
     [](Records& r, ManifestLayout&) { Move(r, kFirstFolder + 2, kFirstFile); },
     ERROR_INVALID_DATA},
    {"the product name twice",
     [](Records& r, ManifestLayout&) { r.insert(r.begin() + 1, TextRecord(1, "Other")); },
     ERROR_INVALID_DATA},
    {"FileCount one more", [](Records& r, ManifestLayout&) { SetLe32(r[kPackage], 16, 4); },
     ERROR_INVALID_DATA},
    {"FileCount one less", [](Records& r, ManifestLayout&) { SetLe32(r[kPackage], 16, 2); },
     ERROR_INVALID_DATA},
    {"FolderCount one less", [](Records& r, ManifestLayout&) { SetLe32(r[kPackage], 20, 2); },
     ERROR_INVALID_DATA},
    {"FolderCount beyond what the size can hold",
     [](Records& r, ManifestLayout&) { SetLe32(r[kPackage], 20, 0x7FFFFFFF); }, ERROR_INVALID_DATA},
    {"DataBytes one more", [](Records& r, ManifestLayout&) { SetLe64(r[kPackage], 24, 9); },
     ERROR_INVALID_DATA},
    {"file sizes whose sum wraps around to DataBytes",
     [](Records& r, ManifestLayout&) {
       // Offset 8 of a FILE body is its size. The sum is 3 + 2^63 + 2^63 = 2^64 + 3, which wraps
       // to 3 in 64 bits, exactly the DataBytes set below. A plain sum compared at the end would
       // accept it, so the reader has to notice the overflow.
       SetLe64(r[kFirstFile + 1], 8, 0x8000000000000000ull);
       SetLe64(r[kFirstFile + 2], 8, 0x8000000000000000ull);
       SetLe64(r[kPackage], 24, 3);
     },
     ERROR_INVALID_DATA},
    // Bodies shorter than their fixed fields, lengths that point outside.
    {"a PACKAGE body of 31 bytes", [](Records& r, ManifestLayout&) { r[kPackage].body.resize(31); },
     ERROR_INVALID_DATA},
    {"a TEXT body of 3 bytes", [](Records& r, ManifestLayout&) { r[kName].body.resize(3); },
     ERROR_INVALID_DATA},
    {"a RUN body of 7 bytes", [](Records& r, ManifestLayout&) { r[kRun].body.resize(7); },
     ERROR_INVALID_DATA},
    {"a RUN program longer than its body",
     [](Records& r, ManifestLayout&) { SetLe32(r[kRun], 4, 0x1000); }, ERROR_INVALID_DATA},
    {"a FOLDER body of 16 bytes (no path)",
     [](Records& r, ManifestLayout&) { r[kFirstFolder].body.resize(16); }, ERROR_INVALID_NAME},
    {"a FOLDER body of 15 bytes",
     [](Records& r, ManifestLayout&) { r[kFirstFolder + 2].body.resize(15); }, ERROR_INVALID_DATA},
    {"a FILE body of 63 bytes",
     [](Records& r, ManifestLayout&) { r[kFirstFile + 1].body.resize(63); }, ERROR_INVALID_DATA},
    // Texts.
    {"a text of 4097 bytes",
     [](Records& r, ManifestLayout&) { r[kName] = TextRecord(1, std::string(4097, 'x')); },
     ERROR_INVALID_DATA},
    {"a text with a NUL",
     [](Records& r, ManifestLayout&) { r[kName] = TextRecord(1, std::string("a\0b", 3)); },
     ERROR_INVALID_DATA},
    {"a text that is not UTF-8",
     [](Records& r, ManifestLayout&) { r[kName] = TextRecord(2, "caf\xE9"); }, ERROR_INVALID_DATA},
    {"arguments that are not UTF-8",
     [](Records& r, ManifestLayout&) { r[kRun] = RunRecord(0, "bin/tool.exe", "\xC0\x80"); },
     ERROR_INVALID_DATA},
    // Names and the tree.
    {"a RUN program that climbs out",
     [](Records& r, ManifestLayout&) { r[kRun] = RunRecord(0, "../tool.exe", ""); },
     ERROR_INVALID_NAME},
    {"an empty RUN program", [](Records& r, ManifestLayout&) { r[kRun] = RunRecord(0, "", "x"); },
     ERROR_INVALID_NAME},
    {"a file path with ..", FilePath("docs/../x.txt"), ERROR_INVALID_NAME},
    {"a file path with a colon", FilePath("a:b.txt"), ERROR_INVALID_NAME},
    {"a file named like a device", FilePath("docs/con.txt"), ERROR_INVALID_NAME},
    {"a file path with a leading slash", FilePath("/x.txt"), ERROR_INVALID_NAME},
    {"a file path with a backslash", FilePath("docs\\x.txt"), ERROR_INVALID_NAME},
    {"a file path that ends with a dot", FilePath("trail."), ERROR_INVALID_NAME},
    {"a file path that is not UTF-8", FilePath("\xFF.txt"), ERROR_INVALID_NAME},
    {"a file path of 4097 bytes", FilePath(std::string(4097, 'x')), ERROR_INVALID_NAME},
    {"a file whose folder is not listed", FilePath("missing/x.txt"), ERROR_INVALID_DATA},
    {"a file whose folder is a file", FilePath("bin/tool.exe/x.txt"), ERROR_INVALID_DATA},
    {"a file that differs from another by case only", FilePath("BIN/Tool.EXE"), ERROR_INVALID_NAME},
    {"a file named as a folder", FilePath("Docs"), ERROR_INVALID_NAME},
    {"a folder before its parent",
     [](Records& r, ManifestLayout&) { Move(r, kFirstFolder + 2, kFirstFolder); },
     ERROR_INVALID_DATA},
    {"two folders that differ by case only",
     [](Records& r, ManifestLayout&) { r[kFirstFolder] = FolderRecord("DOCS"); },
     ERROR_INVALID_NAME},
};

// Each row starts from fresh records and a fresh layout, so no change carries over to the next.
// The change is made before LayOut, and a failed row does not stop the ones after it.
TEST(Manifest, TableOfManifestsThatDifferInOneWay) {
  for (const Row& row : kRows) {
    Records records = Standard();
    ManifestLayout layout;
    row.change(records, layout);
    const Parsed parsed = Parse(LayOut(records, layout));
    EXPECT_EQ(parsed.error, row.expected) << row.what;
  }
}

// The digest guards every byte: a change of any one byte, and every truncation (with TotalSize
// kept true to the shorter size, so that only the records are short), are refused.
TEST(Manifest, EverySingleByteChangeAndEveryTruncationIsRefused) {
  const Bytes sound = LayOut(Standard());
  for (size_t at = 0; at < sound.size(); ++at) {
    // The lowest bit, the highest bit and all eight bits of the byte.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes bytes = sound;
      bytes[at] ^= flip;
      const DWORD error = Parse(bytes).error;
      // Only a non-zero error is asked for, because the code depends on which check meets the
      // changed byte first. The cast makes the flip print as a number and not as a character.
      ASSERT_NE(error, 0u) << "byte " << at << " ^ " << int(flip);
    }
  }
  for (size_t size = 1; size < sound.size(); ++size) {
    Bytes bytes(sound.begin(), sound.begin() + static_cast<long>(size));
    // TotalSize occupies bytes 12 to 15, so it can be corrected only when at least 16 bytes are
    // left; on a shorter piece the write would run past the end of the vector.
    if (size >= 16) WriteLe32(bytes.data() + 12, static_cast<uint32_t>(size));
    ASSERT_EQ(Parse(bytes).error, static_cast<DWORD>(ERROR_INVALID_DATA)) << "size " << size;
  }
}

TEST(Manifest, ScratchBelowTheSizeAskedForIsRefused) {
  const Bytes bytes = LayOut(Standard());
  DWORD scratch_size = 0;
  ASSERT_EQ(ManifestScratchSize(bytes.data(), static_cast<DWORD>(bytes.size()), &scratch_size), 0u);
  // Keeps the request in proportion: for this small manifest the scratch may exceed the manifest's
  // own size by less than 32768 bytes.
  EXPECT_LT(scratch_size, bytes.size() + 32768);
  std::vector<uint8_t> scratch(scratch_size);
  ManifestInfo info{};
  // A marker the manifest cannot produce, as its own FileCount is 3. It shows whether a refused
  // parse wrote to info.
  info.FileCount = 12345;
  // The buffer really has the full size and only the stated size is one byte short, so the refusal
  // must come from comparing the numbers.
  EXPECT_EQ(ManifestParse(bytes.data(), static_cast<DWORD>(bytes.size()), scratch.data(),
                          scratch_size - 1, &info),
            static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(info.FileCount, 12345u);  // left unchanged
  // The same buffer and the same info work once the stated size is right, so the refused call has
  // left nothing behind that matters.
  EXPECT_EQ(ManifestParse(bytes.data(), static_cast<DWORD>(bytes.size()), scratch.data(),
                          scratch_size, &info),
            0u);
}

// Many names that share a parent: the key table holds them all and still finds each collision.
TEST(Manifest, ThousandsOfFilesAndOneCollisionAmongThem) {
  // 5000 files in one folder, all empty, hence DataBytes 0. File i stands at index 2 + i, behind
  // PACKAGE and the folder.
  Records records = {PackageRecord(kPackageId, 5000, 1, 0), FolderRecord("d")};
  for (int i = 0; i < 5000; ++i) records.push_back(FileRecord(i, {}, "d/f" + std::to_string(i)));
  records.push_back(EndRecord());
  EXPECT_EQ(Parse(LayOut(records)).error, 0u);
  // Replaces the last file, so the counts stay right. "D/F2500" equals "d/f2500" at index 2502
  // except for case, and nearly 2500 other names lie between the two, so comparing neighbours
  // would not find the pair.
  records[2 + 4999] = FileRecord(4999, {}, "D/F2500");
  EXPECT_EQ(Parse(LayOut(records)).error, static_cast<DWORD>(ERROR_INVALID_NAME));
}

}  // namespace
