// The host Win32 layer: the Windows behaviour the core relies on, and the test controls.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "base/base.h"
#include "qmb_platform_test.h"
#include "qmb_test_heap.h"
#include "support/temp_dir.h"

namespace {

using qmbtest::TempDir;

class Platform : public ::testing::Test {
 protected:
  // Scripts name a call by its position and some tests read the log from its first entry, so
  // counting has to start with the test's own calls. The reset in TearDown keeps a script or limit
  // left armed from reaching a later test.
  void SetUp() override { qmbtest::PlatformReset(); }
  void TearDown() override { qmbtest::PlatformReset(); }

  HANDLE Create(const std::u16string& path, DWORD disposition, DWORD access = GENERIC_WRITE,
                DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), access, 0, nullptr, disposition, attributes, nullptr);
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // Win32 call opens it. Going round the layer also keeps this write out of the call counts and
  // the log.
  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDir dir_;
};

TEST(PlatformErrors, ErrnoTable) {
  struct Case {
    int error_number;
    DWORD win32;
  };
  // The mapping is not one to one: EACCES, EPERM and EISDIR share ERROR_ACCESS_DENIED, so the
  // errno value cannot be recovered from the Win32 code.
  const Case cases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_FILE_EXISTS},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENOSPC, ERROR_DISK_FULL},
      {EROFS, ERROR_WRITE_PROTECT},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
      {ETXTBSY, ERROR_SHARING_VIOLATION},
      {EFBIG, ERROR_FILE_TOO_LARGE},
      {EIO, ERROR_GEN_FAILURE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.win32, qmbtest::Win32ErrorFromErrno(c.error_number)) << "errno " << c.error_number;
  }
}

TEST_F(Platform, FileRoundTripAndHandleAccounting) {
  const size_t handles = qmbtest::OpenHandleCount();
  const std::u16string path = dir_.Wide("a.bin");
  HANDLE h = Create(path, CREATE_NEW, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(handles + 1, qmbtest::OpenHandleCount());
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(11u, n);
  // Starts non-zero, so that the zero checked below proves GetFileSize wrote the high half.
  DWORD high = 7;
  EXPECT_EQ(11u, GetFileSize(h, &high));
  EXPECT_EQ(0u, high);
  EXPECT_EQ(6u, SetFilePointer(h, 6, nullptr, FILE_BEGIN));
  // Zero-filled because ReadFile adds no terminator: 11 bytes less the 6 skipped leave 5, and the
  // zeros behind them end the string for the comparison.
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(5u, n);
  EXPECT_STREQ("world", buf);
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success, 0 bytes
  EXPECT_EQ(0u, n);
  // Without a high half the distance is a signed 32-bit number, so -1 from the beginning lies
  // before the file and is refused, not taken as a position near 4 GB.
  EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, -1, nullptr, FILE_BEGIN));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NEGATIVE_SEEK), GetLastError());
  EXPECT_TRUE(CloseHandle(h));
  // A second close of the same value must fail and must not lower the handle count again.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(handles, qmbtest::OpenHandleCount());
}

TEST_F(Platform, DispositionsAndMissingFiles) {
  const std::u16string path = dir_.Wide("b.bin");
  EXPECT_EQ(INVALID_HANDLE_VALUE, Create(path, OPEN_EXISTING, GENERIC_READ));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

  WriteText(dir_.File("b.bin"), "old contents");
  EXPECT_EQ(INVALID_HANDLE_VALUE, Create(path, CREATE_NEW));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
  HANDLE h = Create(path, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // CREATE_ALWAYS reports through the last error that it replaced a file even though it succeeded,
  // so this is read before CloseHandle.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  CloseHandle(h);
  EXPECT_EQ("", ReadText(dir_.File("b.bin")));                            // truncated
  EXPECT_EQ(INVALID_HANDLE_VALUE, Create(dir_.Wide(""), CREATE_ALWAYS));  // a directory
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST_F(Platform, AttributesTheHostLacksAreKept) {
  const std::u16string path = dir_.Wide("c.bin");
  WriteText(dir_.File("c.bin"), "x");
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesW(path.c_str()));
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  // Setting attributes replaces the whole set: the archive bit a fresh file shows is gone, not
  // combined with the two new ones.
  EXPECT_EQ(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM, GetFileAttributesW(path.c_str()));

  // Read-only refuses writers and deletion, as on Windows.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Create(path, OPEN_EXISTING, GENERIC_WRITE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  HANDLE r = Create(path, OPEN_EXISTING, GENERIC_READ);
  EXPECT_NE(INVALID_HANDLE_VALUE, r);
  CloseHandle(r);

  // Hidden or system refuses CREATE_ALWAYS unless the caller asks for those bits.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
  // The default attributes passed by Create lack the hidden bit, which is what makes this call
  // fail; the next one differs only in passing it.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Create(path, CREATE_ALWAYS));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  HANDLE h = Create(path, CREATE_ALWAYS, GENERIC_WRITE, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);

  // FILE_ATTRIBUTE_NORMAL stands for no other attribute. Setting it clears the hidden bit, and
  // reading a file without attributes gives it back instead of 0.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesW(path.c_str()));
  EXPECT_TRUE(DeleteFileW(path.c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
}

TEST_F(Platform, CreateNewNeverFollowsALink) {
  WriteText(dir_.File("victim"), "precious");
  ASSERT_EQ(0, symlink(dir_.File("victim").c_str(), dir_.File("link").c_str()));
  // The link's own name already exists, which is enough for CREATE_NEW to fail; following it would
  // have opened the victim for writing.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Create(dir_.Wide("link"), CREATE_NEW));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());
  EXPECT_TRUE(DeleteFileW(dir_.Wide("link").c_str()));  // removes the link, not its target
  EXPECT_EQ("precious", ReadText(dir_.File("victim")));
}

TEST_F(Platform, SetFileTimeStampsLastWrite) {
  const std::u16string path = dir_.Wide("t.bin");
  HANDLE h = Create(path, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // 2001-09-09 01:46:40 UTC is 1,000,000,000 s after 1970.
  const uint64_t ticks = 116444736000000000ull + 1000000000ull * 10000000ull + 1234567ull;
  // The 64-bit tick count is split into its halves: the cast keeps the low 32 bits and the shift
  // brings down the high ones.
  FILETIME t = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(0, stat(dir_.File("t.bin").c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtim.tv_sec);
  // A tick is 100 ns, so the 1234567 ticks beyond the full second are 123,456,700 ns; a layer that
  // kept whole seconds or microseconds would fail here.
  EXPECT_EQ(123456700, st.st_mtim.tv_nsec);
}

// Attributes belong to the file, as on Windows: every hard link shows and changes the same bits,
// GetFileInformationByHandle counts the names, and a name deleted leaves the other with its bits.
// FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself.
TEST_F(Platform, AttributesAndLinkCountBelongToTheFile) {
  WriteText(dir_.File("f.bin"), "abc");
  ASSERT_EQ(0, link(dir_.File("f.bin").c_str(), dir_.File("g.bin").c_str()));
  ASSERT_EQ(0, symlink(dir_.File("f.bin").c_str(), dir_.File("s.bin").c_str()));
  // Set through one name and read through the other, so bits stored by path instead of by file
  // would be caught.
  ASSERT_TRUE(SetFileAttributesW(dir_.Wide("g.bin").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_READONLY),
            GetFileAttributesW(dir_.Wide("f.bin").c_str()));
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE),
            GetFileAttributesW(dir_.Wide("s.bin").c_str()));  // the link's own, a fresh file's
  struct Case {
    const char* name;
    DWORD flags;
    DWORD links;
    DWORD attributes;
  };
  for (const Case& c : {Case{"f.bin", 0, 2, FILE_ATTRIBUTE_READONLY},
                        Case{"s.bin", 0, 2, FILE_ATTRIBUTE_READONLY},  // followed to f.bin
                        Case{"s.bin", FILE_FLAG_OPEN_REPARSE_POINT, 1, FILE_ATTRIBUTE_ARCHIVE}}) {
    // Access 0 asks for neither reading nor writing, which is enough to query a handle and does
    // not collide with the read-only bit.
    HANDLE h = CreateFileW(dir_.Wide(c.name).c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           c.flags, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << c.name;
    BY_HANDLE_FILE_INFORMATION info = {};
    ASSERT_TRUE(GetFileInformationByHandle(h, &info)) << c.name;
    EXPECT_EQ(c.links, info.nNumberOfLinks) << c.name << " " << c.flags;
    EXPECT_EQ(c.attributes, info.dwFileAttributes) << c.name << " " << c.flags;
    CloseHandle(h);
  }
  EXPECT_FALSE(DeleteFileW(dir_.Wide("f.bin").c_str()));  // read-only, whichever name
  // Replacing read-only by system lifts the refusal to delete, and leaves a bit that can be
  // recognised through g.bin once the name f.bin is gone.
  ASSERT_TRUE(SetFileAttributesW(dir_.Wide("f.bin").c_str(), FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(DeleteFileW(dir_.Wide("f.bin").c_str()));
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM),
            GetFileAttributesW(dir_.Wide("g.bin").c_str()));
}

TEST_F(Platform, ScriptedFailuresShortCountsAndLog) {
  const std::u16string path = dir_.Wide("s.bin");
  WriteText(dir_.File("s.bin"), "abcdefghij");
  HANDLE h = Create(path, OPEN_EXISTING, GENERIC_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);

  // The limit holds for later reads until changed, while the script hits one call by its number,
  // so the three reads below give 3 bytes, a failure and 3 bytes.
  qmbtest::LimitRead(3);
  qmbtest::FailCall("ReadFile", 2, ERROR_READ_FAULT);
  char buf[16] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, 10, &n, nullptr));
  EXPECT_EQ(3u, n);
  EXPECT_FALSE(ReadFile(h, buf, 10, &n, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_READ_FAULT), GetLastError());
  EXPECT_EQ(0u, n);
  // The failed read moved nothing: the file position is still 3, so "def" arrives here and
  // completes "abcdef" behind the first three bytes.
  ASSERT_TRUE(ReadFile(h, buf + 3, 10, &n, nullptr));  // only the second call was scripted
  EXPECT_EQ(3u, n);
  EXPECT_STREQ("abcdef", buf);
  CloseHandle(h);

  HANDLE w = Create(dir_.Wide("w.bin"), CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, w);
  qmbtest::LimitWrite(4);
  ASSERT_TRUE(WriteFile(w, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(4u, n);
  // A limit of 0 makes the write succeed with nothing written, a case that callers checking only
  // the return value would miss. The file keeps the "0123" of the first write.
  qmbtest::LimitWrite(0);
  ASSERT_TRUE(WriteFile(w, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(0u, n);
  CloseHandle(w);
  EXPECT_EQ("0123", ReadText(dir_.File("w.bin")));

  // The scripted failure is counted as a call like the two that went through.
  EXPECT_EQ(3u, qmbtest::CallCount("ReadFile"));
  const auto& log = qmbtest::CallLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("CreateFileW", log.front().function);
  EXPECT_EQ(dir_.File("s.bin"), log.front().detail);
  int injected = 0;
  for (const auto& rec : log) injected += rec.injected;
  EXPECT_EQ(1, injected);
}

TEST_F(Platform, SweepCountsEveryFallibleCall) {
  // "*" picks the n-th fallible call whatever its name: here the third is SetFilePointer.
  WriteText(dir_.File("f.bin"), "abc");
  qmbtest::FailCall("*", 3, ERROR_GEN_FAILURE);
  HANDLE h = Create(dir_.Wide("f.bin"), OPEN_EXISTING, GENERIC_READ);  // 1
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir_.Wide("f.bin").c_str()));  // 2
  EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 1, nullptr, FILE_BEGIN));      // 3
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
  // The script is used up by the third call, so the same seek now succeeds and returns the new
  // position.
  EXPECT_EQ(1u, SetFilePointer(h, 1, nullptr, FILE_BEGIN));  // 4
  CloseHandle(h);  // never scripted, never counted as fallible
}

// The controls know the layer's calls by the names of its one table: a misspelt name, or a call
// that never fails by script, is refused instead of scripting a fault that never fires.
TEST_F(Platform, ControlsRefuseNamesOutsideTheCallTable) {
  // Names are matched exactly, case included. CloseHandle is refused although the layer knows it,
  // since it can be counted but not made to fail.
  EXPECT_THROW(qmbtest::FailCall("ReadFlie", 1, ERROR_READ_FAULT), std::invalid_argument);
  EXPECT_THROW(qmbtest::FailCall("readfile", 1, ERROR_READ_FAULT), std::invalid_argument);
  EXPECT_THROW(qmbtest::FailCall("CloseHandle", 1, ERROR_INVALID_HANDLE), std::invalid_argument);
  EXPECT_THROW(qmbtest::FailCall(nullptr, 1, ERROR_READ_FAULT), std::invalid_argument);
  EXPECT_THROW(qmbtest::CallCount("Slep"), std::invalid_argument);
  // Nothing of the refused scripts stays behind; the table's names work.
  WriteText(dir_.File("r.bin"), "abc");
  HANDLE h = Create(dir_.Wide("r.bin"), OPEN_EXISTING, GENERIC_READ);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  char buf[4] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
  // The number counts from the last reset, not from this line: one ReadFile has been made, so 2
  // means the very next one.
  qmbtest::FailCall("ReadFile", 2, ERROR_READ_FAULT);
  // The three bytes are already consumed, and a read at the end of the file succeeds with 0 bytes,
  // so a failure can come only from the script.
  EXPECT_FALSE(ReadFile(h, buf, 3, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(2u, qmbtest::CallCount("ReadFile"));
  EXPECT_EQ(1u, qmbtest::CallCount("CloseHandle"));
}

TEST_F(Platform, HeapRefusalAndBlockCount) {
  const size_t blocks = qmbtest::HeapBlockCount();
  // MemAlloc reaches the heap through HeapAlloc, so a script on that name refuses its second
  // block.
  qmbtest::FailCall("HeapAlloc", 2, ERROR_NOT_ENOUGH_MEMORY);
  void* a = MemAlloc(16);
  void* b = MemAlloc(16);
  void* c = MemAlloc(16);
  EXPECT_NE(nullptr, a);
  EXPECT_EQ(nullptr, b);
  EXPECT_NE(nullptr, c);
  // The refused block is not counted: three requests leave two blocks, and the MemFree of the null
  // one below changes nothing.
  EXPECT_EQ(blocks + 2, qmbtest::HeapBlockCount());
  MemFree(a);
  MemFree(b);
  MemFree(c);
  EXPECT_EQ(blocks, qmbtest::HeapBlockCount());
}

// The block limit refuses what is larger, as a machine short of memory does, and nothing else.
TEST(PlatformHeap, BlockLimit) {
  const size_t blocks = qmbtest::HeapBlockCount();
  // The limit is inclusive: 4096 bytes are granted and 4097 refused, and MemAlloc is bound by it
  // as well.
  qmbtest::LimitHeapBlock(4096);
  SetLastError(0);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 4097), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(MemAlloc(1u << 20), nullptr);
  void* fits = HeapAlloc(GetProcessHeap(), 0, 4096);
  EXPECT_NE(fits, nullptr);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, fits));
  // This test runs without the fixture and its resets, so it has to lift the limit itself or later
  // tests would be refused large blocks.
  qmbtest::LimitHeapBlock(qmbtest::kNoBlockLimit);
  void* large = HeapAlloc(GetProcessHeap(), 0, 1u << 20);
  EXPECT_NE(large, nullptr);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, large));
  EXPECT_EQ(qmbtest::HeapBlockCount(), blocks);
}

TEST(PlatformStrings, Utf8RoundTrip) {
  // Covers sequences of two, three and four bytes; the last one lies beyond U+FFFF and becomes a
  // surrogate pair, two units, in the wide string.
  const std::string text = "C:/m\xC3\xBCller/\xE2\x82\xAC/\xF0\x9F\x98\x80.dll";
  const std::u16string wide = qmbtest::WideFromUtf8(text);
  EXPECT_EQ(u"C:/m\u00FCller/\u20AC/\U0001F600.dll", wide);
  EXPECT_EQ(text, qmbtest::Utf8FromWide(wide.c_str()));
}

}  // namespace
