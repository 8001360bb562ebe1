// GetVersionArguments on the versioned fixture and its variants, through the system's
// version.dll (the real one under Wine, the host layer's own on the host), and on PE files that
// no one here wrote. Also the layout of the version resource template as the readers present it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "cmdline/appended_args.h"
#include "cmdline/version_args.h"
#include "cmdline_support.h"
#include "pack/version_resource.h"

namespace {

namespace fs = std::filesystem;
using cmdtest::Bytes;
using cmdtest::U16;
using qmb::pack::VersionNode;
using qmbtest::TempDir;

// These three types mirror the wide-character exports of version.dll, which are called through
// pointers looked up at run time. WINAPI has to stay in them: on 32-bit x86 a pointer with another
// calling convention would unbalance the stack.
typedef DWORD(WINAPI* SizeFn)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI* InfoFn)(LPCWSTR, DWORD, DWORD, LPVOID);
typedef BOOL(WINAPI* QueryFn)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

// version.dll of the system directory, as GetVersionArguments loads it.
class VersionDll {
 public:
  // A failure at any step leaves the remaining pointers null instead of throwing, so a test must
  // check ok() before it calls Block or Query, which use the pointers unchecked.
  VersionDll() {
    WCHAR dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    std::u16string path = U16(dir) + u"\\version.dll";
    if (n == 0 || n >= MAX_PATH) return;
    // With the full path and this flag, the libraries that version.dll itself needs are searched
    // for from its own directory, not from that of the test program.
    module_ = LoadLibraryExW(cmdtest::Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module_ == nullptr) return;
    // The step through void* keeps compilers from warning about a cast between unrelated function
    // pointer types.
    size_ = reinterpret_cast<SizeFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "GetFileVersionInfoSizeW")));
    info_ = reinterpret_cast<InfoFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "GetFileVersionInfoW")));
    query_ = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "VerQueryValueW")));
  }
  ~VersionDll() {
    // The three pointers lead into this module, so nothing may call through them once the object
    // is gone.
    if (module_ != nullptr) FreeLibrary(module_);
  }
  bool ok() const { return size_ && info_ && query_; }

  // The block of `path`, empty when it has none.
  Bytes Block(const fs::path& path) const {
    const qmbtest::WString wide = qmbtest::WidePath(path);
    DWORD handle = 0;
    // A size of 0 stands for every failure here, an unreadable file as well as one without a
    // version resource. The caller sees an empty block in both cases.
    const DWORD n = size_(wide.c_str(), &handle);
    if (n == 0) return {};
    Bytes block(n, 0);
    if (!info_(wide.c_str(), handle, n, block.data())) return {};
    return block;
  }
  // Queries `sub` in `block`; false if not found. Gives the length and the value's offset.
  bool Query(const Bytes& block, const std::u16string& sub, UINT* length, size_t* offset) const {
    // The value is not copied out: the pointer that comes back lies inside `block`. That is why
    // the subtraction below gives a valid offset, and why the offset is of use only with that same
    // block.
    LPVOID value = nullptr;
    *length = 0;
    // On failure the offset keeps its old value, while the length was cleared beforehand. The
    // length is in characters for strings and in bytes for binary values such as Translation.
    if (!query_(block.data(), cmdtest::Wide(sub).c_str(), &value, length)) return false;
    *offset = static_cast<size_t>(static_cast<const uint8_t*>(value) - block.data());
    return true;
  }

 private:
  HMODULE module_ = nullptr;
  SizeFn size_ = nullptr;
  InfoFn info_ = nullptr;
  QueryFn query_ = nullptr;
};

// Without a configured Windows build the test is skipped, but a configured build that lacks the
// fixture is a failure. Both macros return from the enclosing function, so this belongs directly
// in a test body, and as it expands to two statements it cannot be the unbraced body of an if.
#define REQUIRE_FIXTURE()                                                                        \
  if (cmdtest::VersionedFixture().empty()) GTEST_SKIP() << "no Windows build (QMB_WINDOWS_DIR)"; \
  ASSERT_TRUE(fs::exists(cmdtest::VersionedFixture())) << cmdtest::VersionedFixture()

// Writes the low byte first, so 0x04B0 becomes B0 04. There is no bounds check: `at + 1` must lie
// within the file.
void Put16(Bytes* file, size_t at, uint16_t v) {
  (*file)[at] = static_cast<uint8_t>(v & 0xFF);
  (*file)[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A failed lookup is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value. The caller goes on with whatever node it gets.
VersionNode Node(const Bytes& file, const std::vector<std::u16string>& path) {
  VersionNode n;
  const std::string error = qmb::pack::FindVersionNode(file, path, &n);
  EXPECT_EQ("", error);
  return n;
}

// Paths start below the root, whose key VS_VERSION_INFO is not part of them. The table's key is
// the language and the code page in hexadecimal, 0000 and 04b0, the same pair that the Translation
// value holds as two words.
const std::vector<std::u16string> kArguments = {u"StringFileInfo", u"000004b0", u"Arguments"};
const std::vector<std::u16string> kTranslation = {u"VarFileInfo", u"Translation"};
const std::vector<std::u16string> kTable = {u"StringFileInfo", u"000004b0"};

void SetArguments(Bytes* file, const std::u16string& text) {
  // A failing ASSERT leaves this helper only; the lambda that called it carries on with its next
  // change.
  ASSERT_EQ("", qmb::pack::WriteVersionString(file, u"000004b0", u"Arguments", text));
}
// Overwrites a key in place. The new key must be as long as the old one, since no length or offset
// in the resource is adjusted: 000004b0 and 040904b0 both have 8 characters.
void SetKey(Bytes* file, const std::vector<std::u16string>& path, const std::u16string& key) {
  const VersionNode n = Node(*file, path);
  ASSERT_EQ(n.key.size(), key.size());
  // A node opens with three 16-bit words (its length, its value's length and its type), so the key
  // starts 6 bytes in and takes 2 bytes a character. The third character is at offset + 10.
  for (size_t i = 0; i < key.size(); ++i) Put16(file, n.offset + 6 + 2 * i, key[i]);
}
// Changes the first translation pair, language before code page: 0x0409 and 0x04B0 are stored as
// 09 04 B0 04.
void SetTranslation(Bytes* file, uint16_t language, uint16_t code_page) {
  const VersionNode n = Node(*file, kTranslation);
  Put16(file, n.value_offset, language);
  Put16(file, n.value_offset + 2, code_page);
}

TEST(VersionTemplate, LayoutAsTheReadersPresentIt) {
  REQUIRE_FIXTURE();
  const Bytes file = qmbtest::ReadBytes(cmdtest::VersionedFixture());
  std::vector<VersionNode> nodes;
  // The nodes come parent first, in the order of the file. The fixed indexes below depend on that:
  // 0 to 2 lead down to the table, 3 to 17 are its strings, 18 and 19 are the translation branch.
  ASSERT_EQ("", qmb::pack::ReadVersionNodes(file, &nodes));
  // Root, StringFileInfo, the table, 15 strings, VarFileInfo, Translation.
  ASSERT_EQ(20u, nodes.size());
  EXPECT_EQ(u"VS_VERSION_INFO", nodes[0].key);
  EXPECT_EQ(u"StringFileInfo", nodes[1].key);
  EXPECT_EQ(u"000004b0", nodes[2].key);
  EXPECT_EQ(u"VarFileInfo", nodes[18].key);
  EXPECT_EQ(u"Translation", nodes[19].key);
  struct Slot {
    std::u16string key;
    size_t chars;
    std::u16string text;
  };
  // The size counts the whole slot with its terminator. The two preset texts fit exactly: "loader"
  // is 6 characters and a NUL, "Setup launcher" 14 and a NUL.
  const Slot slots[] = {
      {u"ProductName", 64, u""},
      {u"ProductVersion", 64, u""},
      {u"CompanyName", 64, u""},
      {u"LegalCopyright", 64, u""},
      {u"Email", 64, u""},
      {u"WebSite", 64, u""},
      {u"FileDescription", 64, u""},
      {u"FileVersion", 64, u""},
      {u"OriginalFilename", 64, u""},
      {u"InternalName", 7, u"loader"},
      {u"Comments", 15, u"Setup launcher"},
      {u"ProductCode", 39, u""},
      {u"PackageCode", 39, u""},
      {u"Arguments", 64, u""},
      {u"SpecialBuild", 64, u""},
  };
  VersionDll version;
  ASSERT_TRUE(version.ok());
  const Bytes block = version.Block(cmdtest::VersionedFixture());
  ASSERT_FALSE(block.empty());
  for (size_t i = 0; i < 15; ++i) {
    const Slot& s = slots[i];
    const VersionNode& n = nodes[3 + i];
    EXPECT_EQ(s.key, n.key);
    EXPECT_EQ(3, n.depth);
    // Type 1 marks a text value, 0 a binary one.
    EXPECT_EQ(1, n.type);
    EXPECT_EQ(s.chars, n.value_length) << std::string(s.key.begin(), s.key.end());
    // The room is in bytes where the length is in characters, so a slot of 64 has 128 bytes and
    // one of 39 has 78.
    EXPECT_EQ(2 * s.chars, n.value_room) << std::string(s.key.begin(), s.key.end());
    std::u16string text;
    ASSERT_EQ("", qmb::pack::ReadVersionString(file, u"000004b0", s.key, &text));
    EXPECT_EQ(s.text, text);
    // version.dll reports the whole slot, in characters.
    UINT length = 0;
    size_t offset = 0;
    ASSERT_TRUE(version.Query(block, u"\\StringFileInfo\\000004b0\\" + s.key, &length, &offset));
    EXPECT_EQ(s.chars, length) << std::string(s.key.begin(), s.key.end());
    EXPECT_EQ(s.text, U16(reinterpret_cast<const WCHAR*>(block.data() + offset)));
  }
  UINT length = 0;
  size_t offset = 0;
  ASSERT_TRUE(version.Query(block, u"\\VarFileInfo\\Translation", &length, &offset));
  EXPECT_EQ(4u, length);  // bytes
  EXPECT_EQ(0x0000, block[offset] | (block[offset + 1] << 8));
  EXPECT_EQ(0x04B0, block[offset + 2] | (block[offset + 3] << 8));
  ASSERT_TRUE(version.Query(block, u"\\", &length, &offset));
  // This has to be an ASSERT, since the copy below reads the full structure from the block
  // whatever length was reported.
  ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), length);
  VS_FIXEDFILEINFO fixed;
  // The block is a plain byte buffer, so the structure is copied out rather than read through a
  // cast pointer, which could be misaligned.
  std::memcpy(&fixed, block.data() + offset, sizeof fixed);
  EXPECT_EQ(0xFEEF04BDu, fixed.dwSignature);
  EXPECT_EQ(0x3Fu, fixed.dwFileFlagsMask);
  EXPECT_EQ(static_cast<DWORD>(VS_FF_SPECIALBUILD), fixed.dwFileFlags);
  EXPECT_EQ(static_cast<DWORD>(VOS_NT_WINDOWS32), fixed.dwFileOS);
  EXPECT_EQ(static_cast<DWORD>(VFT_APP), fixed.dwFileType);
  EXPECT_EQ(0u, fixed.dwFileSubtype);
  // Keys are found whatever their case; unknown keys are not.
  ASSERT_TRUE(version.Query(block, u"\\stringfileinfo\\000004B0\\arguments", &length, &offset));
  EXPECT_EQ(64u, length);
  EXPECT_FALSE(version.Query(block, u"\\StringFileInfo\\000004b0\\Argument", &length, &offset));
  EXPECT_EQ(0u, length);
}

// `found` tells a null result from an empty string, which are different outcomes. `text` is
// compared only when `found` is true.
struct VersionCase {
  const char* name;
  std::function<void(Bytes*)> change;
  bool found;
  std::u16string text;
};

TEST(VersionArguments, Cases) {
  REQUIRE_FIXTURE();
  // Fills the slot and leaves no NUL in it. The reader gives the last character of the reported
  // length to the terminator, so at most length - 1 characters come back: 64 gives 63, 5 gives 4,
  // and 1 gives an empty string.
  const std::u16string full(64, u'z');
  const std::vector<VersionCase> cases = {
      // The slot is reported with its full length: the text read is empty, an empty string.
      {"the template: a slot of NULs", [](Bytes*) {}, true, u""},
      {"a value", [](Bytes* f) { SetArguments(f, u"/q \"C:\\a b\""); }, true, u"/q \"C:\\a b\""},
      {"63 characters", [&](Bytes* f) { SetArguments(f, full.substr(0, 63)); }, true,
       full.substr(0, 63)},
      {"a full slot of 64 yields 63", [&](Bytes* f) { SetArguments(f, full); }, true,
       full.substr(0, 63)},
      {"reported length 5 for five characters",
       [](Bytes* f) {
         SetArguments(f, u"abcde");
         // The word at offset + 2 is the value's length. Changing it alters what is reported and
         // leaves the text itself in place.
         Put16(f, Node(*f, kArguments).offset + 2, 5);
       },
       true, u"abcd"},
      {"reported length 1",
       [](Bytes* f) {
         SetArguments(f, u"abc");
         Put16(f, Node(*f, kArguments).offset + 2, 1);
       },
       true, u""},
      {"reported length 0",
       [](Bytes* f) {
         SetArguments(f, u"abc");
         // Length 0 counts as no value and gives null, unlike length 1 above, which gives an empty
         // string.
         Put16(f, Node(*f, kArguments).offset + 2, 0);
       },
       false, u""},
      {"a NUL inside the value", [](Bytes* f) { SetArguments(f, std::u16string(u"ab\0cd", 5)); },
       true, u"ab"},
      {"characters beyond Latin-1", [](Bytes* f) { SetArguments(f, u"/t \u4E2D\u20AC"); }, true,
       u"/t \u4E2D\u20AC"},
      {"translation table of 2 bytes",
       [](Bytes* f) {
         SetArguments(f, u"/x");
         // One translation pair takes 4 bytes. With 2 there is a language but no code page, so no
         // table name can be formed.
         Put16(f, Node(*f, kTranslation).offset + 2, 2);
       },
       false, u""},
      {"string table under another language",
       [](Bytes* f) {
         SetArguments(f, u"/x");
         // The translation still says 0000 and 04B0, so the lookup asks for table 000004b0, which
         // is no longer there.
         SetKey(f, kTable, u"040904b0");
       },
       false, u""},
      {"first translation names another language",
       [](Bytes* f) {
         SetArguments(f, u"/x");
         SetTranslation(f, 0x0409, 0x04B0);
       },
       false, u""},
      {"first translation names another code page",
       [](Bytes* f) {
         SetArguments(f, u"/x");
         SetTranslation(f, 0x0000, 0x04E4);
       },
       false, u""},
      {"table and translation both 040904b0",
       [](Bytes* f) {
         SetArguments(f, u"/x");
         // Key and translation agree again and the value is found: the table's name is derived
         // from the first translation, not fixed at 000004b0.
         SetKey(f, kTable, u"040904b0");
         SetTranslation(f, 0x0409, 0x04B0);
       },
       true, u"/x"},
      {"no Arguments entry",
       [](Bytes* f) {
         SetArguments(f, u"/x");
         SetKey(f, kArguments, u"Argumentz");
       },
       false, u""},
  };
  TempDir dir;
  for (const VersionCase& c : cases) {
    // Every case changes a fresh copy of the fixture, so changes do not add up from case to case.
    Bytes file = qmbtest::ReadBytes(cmdtest::VersionedFixture());
    c.change(&file);
    // The index comes from the element's address within the vector, which works because `c` is a
    // reference, not a copy. The third case is written to case2.exe.
    const fs::path path =
        dir.File(std::string("case") + std::to_string(&c - cases.data()) + ".exe");
    ASSERT_TRUE(qmbtest::WriteBytes(path, file));
    WCHAR* text = GetVersionArguments(qmbtest::WidePath(path).c_str());
    if (!c.found) {
      EXPECT_EQ(nullptr, text) << c.name;
    } else if (text == nullptr) {
      ADD_FAILURE() << c.name << ": none";
    } else {
      EXPECT_EQ(c.text, U16(text)) << c.name;
    }
    // The caller owns the returned text. It is released after every outcome, null included.
    MemFree(text);
  }
}

TEST(VersionArguments, FilesWithoutVersionResource) {
  TempDir dir;
  const fs::path text = dir.File("text.exe"), empty = dir.File("empty.exe");
  ASSERT_TRUE(qmbtest::WriteBytes(text, Bytes(1000, 'M')));
  ASSERT_TRUE(qmbtest::WriteBytes(empty, Bytes()));
  // Three ways to have no resource: bytes that begin with M but not MZ, a file of no bytes, and a
  // path that was not created. Each must give null.
  const fs::path paths[] = {text, empty, dir.File("missing.exe")};
  for (const fs::path& p : paths) {
    WCHAR* args = GetVersionArguments(qmbtest::WidePath(p).c_str());
    EXPECT_EQ(nullptr, args) << p;
    MemFree(args);
  }
}

// Wine's own executables and libraries: none of them carries an Arguments value or an appended
// block. Where the packaging library finds a version resource, version.dll must find one as
// well, of the same size, with the same first translation.
TEST(ForeignPeFiles, NoVersionArgumentsAndNoAppendedBlock) {
  const std::vector<fs::path> files = cmdtest::WinePeFiles();
  if (files.empty()) GTEST_SKIP() << "Wine's i386 PE files are not installed";
  VersionDll version;
  ASSERT_TRUE(version.ok());
  size_t with_resource = 0;
  for (const fs::path& p : files) {
    const qmbtest::WString wide = qmbtest::WidePath(p);
    WCHAR* args = GetVersionArguments(wide.c_str());
    EXPECT_EQ(nullptr, args) << p;
    MemFree(args);
    WCHAR* appended = GetAppendedArguments(wide.c_str());
    EXPECT_EQ(nullptr, appended) << p;
    MemFree(appended);

    const Bytes file = qmbtest::ReadBytes(p);
    size_t offset = 0, size = 0;
    const Bytes block = version.Block(p);
    // An empty string means success, so this line passes over files in which the library finds no
    // resource. What version.dll reports for those is not compared.
    if (!qmb::pack::FindVersionResource(file, &offset, &size).empty()) continue;
    ++with_resource;
    // The block that version.dll asks for is larger than the resource: one of 1000 bytes must give
    // 2004.
    ASSERT_EQ(2 * size + 4, block.size()) << p;
    UINT length = 0;
    size_t at = 0;
    std::vector<VersionNode> nodes;
    ASSERT_EQ("", qmb::pack::ReadVersionNodes(file, &nodes)) << p;
    VersionNode translation;
    if (qmb::pack::FindVersionNode(file, kTranslation, &translation).empty()) {
      ASSERT_TRUE(version.Query(block, u"\\VarFileInfo\\Translation", &length, &at)) << p;
      EXPECT_EQ(translation.value_length, length) << p;
      // The two offsets have different bases, the file for one and the block for the other. Only
      // the first pair, 4 bytes, is compared, as a file may list several.
      EXPECT_EQ(0, std::memcmp(&file[translation.value_offset], &block[at], 4)) << p;
    }
  }
  // About a third of them carry a version resource.
  EXPECT_GT(with_resource, files.size() / 5)
      << "version resources found in " << with_resource << " of " << files.size() << " files";
}

}  // namespace
