// The system calls beneath the engine command line, in both builds: the same expectations hold
// for real Windows (under Wine) and for the host layer, so a difference is a fault of the layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmdline_support.h"

namespace {

namespace fs = std::filesystem;
using cmdtest::Bytes;
using cmdtest::U16;
using cmdtest::Wide;

// Turns a variable argument list into the va_list that wvsprintfA takes and hands back its count.
// No size is passed along, so `out` must have room for the longest result, 1,024 characters with
// the terminator.
int FormatA(char* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = wvsprintfA(out, format, args);
  va_end(args);
  return n;
}

TEST(PlatformFormat, WideDirectives) {
  WCHAR out[1100];
  const qmbtest::WString ws = Wide(u"ws"), ls = Wide(u"ls"), a = Wide(u"a"), b = Wide(u"b"),
                         abc = Wide(u"abcdef");
  // %04x pads with zeros and writes lower-case digits, so 0x4B0 becomes 04b0. The count leaves out
  // the terminator: 16 characters up to the second backslash, 8 digits and 10 for the rest make
  // 34.
  int n = wsprintfW(out, Wide(u"\\StringFileInfo\\%04x%04x\\Arguments").c_str(), 0x0409, 0x4B0);
  EXPECT_EQ(u"\\StringFileInfo\\040904b0\\Arguments", U16(out));
  EXPECT_EQ(34, n);
  n = wsprintfW(out, Wide(u"Qmb%08lX.dll").c_str(), 0xFFFFFFF3u);
  EXPECT_EQ(u"QmbFFFFFFF3.dll", U16(out));
  EXPECT_EQ(15, n);
  n = wsprintfW(out, Wide(u"Qmb%08lX.dll").c_str(), 0x1Au);
  EXPECT_EQ(u"Qmb0000001A.dll", U16(out));
  // In the wide function %s and %ls take wide text while %S takes narrow text, hence the plain
  // "as". An unknown directive such as %q loses its percent sign, uses up no argument and prints
  // the letter.
  n = wsprintfW(out, Wide(u"%u|%lu|%x|%d|%s|%ls|%S|%5d|%-5d|%05u|%c|%%|%q").c_str(), 4000000000u,
                7u, 0xABu, -5, ws.c_str(), ls.c_str(), "as", 42, 42, 42, 'Z');
  EXPECT_EQ(u"4000000000|7|ab|-5|ws|ls|as|   42|42   |00042|Z|%|q", U16(out));
  EXPECT_EQ(static_cast<int>(U16(out).size()), n);
  // A null string pointer prints as (null). The precision in %.2s cuts abcdef to ab, whereas the
  // width in %3s only pads and %-3s pads on the right.
  n = wsprintfW(out, Wide(u"[%s][%3s][%-3s|%.2s][%#x][%X][%i]").c_str(),
                static_cast<WCHAR*>(nullptr), a.c_str(), b.c_str(), abc.c_str(), 0x1F, 0xAB, -3);
  EXPECT_EQ(u"[(null)][  a][b  |ab][0x1f][AB][-3]", U16(out));
  n = wsprintfW(out, Wide(u" /d:\"%s\"").c_str(), Wide(u"C:\\my dir\\setup.exe").c_str());
  EXPECT_EQ(u" /d:\"C:\\my dir\\setup.exe\"", U16(out));
}

TEST(PlatformFormat, AnsiDirectivesAndTheLimitOf1024Characters) {
  char out[2100];
  const qmbtest::WString wide = Wide(u"C:\\Temp\\Qmb0000001A.dll");
  // Here the function is narrow and the path is wide, so %ls has to convert it; the returned count
  // is that of the narrow result.
  int n = FormatA(out, "Error %u while extracting QMB.DLL to %ls\n", 5u, wide.c_str());
  EXPECT_STREQ("Error 5 while extracting QMB.DLL to C:\\Temp\\Qmb0000001A.dll\n", out);
  EXPECT_EQ(static_cast<int>(std::strlen(out)), n);
  n = FormatA(out, "%s|%hs|%d|%lu|%x|[%s]", "an", "h", -1, 4294967295u, 0xBEEFu,
              static_cast<char*>(nullptr));
  EXPECT_STREQ("an|h|-1|4294967295|beef|[(null)]", out);
  n = FormatA(out, "Executable has no %s section\n", ".qmbstub");
  EXPECT_STREQ("Executable has no .qmbstub section\n", out);
  // A longer text is cut at 1,023 characters and its terminator.
  const std::string long_text(1500, 'x');
  // Filling with a value other than 0 makes an untouched byte distinguishable from a written
  // terminator.
  std::memset(out, 1, sizeof out);
  n = FormatA(out, "%s", long_text.c_str());
  // The count for a cut text is 1,024 although only 1,023 characters precede the terminator, so
  // out[n] would lie one past the terminator, not on it.
  EXPECT_EQ(1024, n);
  EXPECT_EQ(1023u, std::strlen(out));
  EXPECT_EQ(1, out[1024]);  // nothing written behind the terminator
  // A text that fills the buffer exactly is reported like a cut one; one character less is not.
  n = FormatA(out, "%s", long_text.substr(0, 1023).c_str());
  EXPECT_EQ(1024, n);
  EXPECT_EQ(1023u, std::strlen(out));
  n = FormatA(out, "%s", long_text.substr(0, 1022).c_str());
  EXPECT_EQ(1022, n);
  WCHAR wide_out[1100];
  const qmbtest::WString wide_long = Wide(std::u16string(1500, u'y'));
  // The wide function counts the same limit in characters, not bytes, so it also keeps 1,023 of
  // the 1,500.
  n = wsprintfW(wide_out, Wide(u"%s").c_str(), wide_long.c_str());
  EXPECT_EQ(1024, n);
  EXPECT_EQ(1023, lstrlenW(wide_out));
}

TEST(PlatformStrings, LengthsAndBoundedCopy) {
  EXPECT_EQ(0, lstrlenW(nullptr));
  EXPECT_EQ(0, lstrlenW(Wide(u"").c_str()));
  EXPECT_EQ(3, lstrlenW(Wide(std::u16string(u"abc\0de", 6)).c_str()));
  const qmbtest::WString src = Wide(u"abcdef");
  struct Case {
    int count;
    std::u16string copied;
  };
  // The count includes the terminator: 4 leaves room for three characters, 7 just fits all six,
  // and 1 gives an empty string.
  const Case cases[] = {{4, u"abc"}, {7, u"abcdef"}, {20, u"abcdef"}, {1, u""}};
  for (const Case& c : cases) {
    WCHAR out[24];
    std::fill(std::begin(out), std::end(out), static_cast<WCHAR>(0x5555));
    EXPECT_EQ(out, lstrcpynW(out, src.c_str(), c.count));
    EXPECT_EQ(c.copied, U16(out)) << c.count;
    // The unit behind the terminator keeps its fill value even for a count of 20, so the rest of
    // the buffer is not padded with zeros as strncpy would do.
    EXPECT_EQ(0x5555, out[c.copied.size() + 1]) << c.count;
  }
  WCHAR untouched[2] = {0x5555, 0x5555};
  // With a count of 0 not even a terminator is written, so the destination can't be read as a
  // string afterwards.
  lstrcpynW(untouched, src.c_str(), 0);
  EXPECT_EQ(0x5555, untouched[0]);
}

TEST(PlatformCodePages, AnsiIs1252AndUtf8) {
  struct Case {
    UINT code_page;
    std::string bytes;
    std::u16string text;
  };
  // Texts with a NUL inside are built with an explicit length, since a plain literal would end at
  // the NUL. Bytes that code page 1252 leaves undefined, such as 0x81, come out as the code unit
  // of the same value.
  const Case cases[] = {
      {CP_ACP, "\x80\x81\x8D\x8F\x90\x9D\x9F\xC3\xA9\xFF",
       u"\u20AC\u0081\u008D\u008F\u0090\u009D\u0178\u00C3\u00A9\u00FF"},
      {CP_ACP, std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {CP_UTF8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"a\u00E9\u20AC\U0001F600"},
      {CP_UTF8, std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {CP_UTF8, "\x80", u"\uFFFD"},            // a stray continuation byte
      {CP_UTF8, "\xE2\x82", u"\uFFFD"},        // a sequence cut short at the end
      {CP_UTF8, "\xE2\x82x", u"\uFFFDx"},      // ... or by an ASCII byte
      {CP_UTF8, "\xC0\x80", u"\uFFFD\uFFFD"},  // an overlong form
      {CP_UTF8, "\xFF\xFE", u"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    WCHAR out[32];
    const int bytes = static_cast<int>(c.bytes.size());
    EXPECT_EQ(static_cast<int>(c.text.size()),
              MultiByteToWideChar(c.code_page, 0, c.bytes.data(), bytes, nullptr, 0));
    // The byte count serves as the capacity because neither code page yields more units than
    // bytes: the ten bytes of the first UTF-8 case become five units, two of them a surrogate
    // pair. With an explicit length no terminator is added, so the text is compared by `n`.
    const int n = MultiByteToWideChar(c.code_page, 0, c.bytes.data(), bytes, out, bytes);
    ASSERT_EQ(static_cast<int>(c.text.size()), n) << c.code_page << " " << c.bytes;
    EXPECT_EQ(c.text, U16(out, static_cast<size_t>(n))) << c.code_page << " " << c.bytes;
  }
  WCHAR out[8];
  SetLastError(0);
  // A source length of 0 is an error and not an empty result, so a caller must treat empty text
  // separately.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "ab", 0, out, 8));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "ab", 0, out, 8));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 2));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, "ab", -1, out, 8));  // with the terminator
  EXPECT_EQ(u"ab", U16(out));
}

TEST(PlatformSystemDirectory, SizeRules) {
  WCHAR dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<UINT>(MAX_PATH));
  EXPECT_EQ(static_cast<int>(n), lstrlenW(dir));
  WCHAR small[MAX_PATH];
  // On success the result excludes the terminator, on a short buffer it includes it. A result
  // below the size passed therefore means success.
  EXPECT_EQ(n, GetSystemDirectoryW(small, n + 1));  // it just fits
  EXPECT_EQ(U16(dir), U16(small));
  EXPECT_EQ(n + 1, GetSystemDirectoryW(small, n));  // one short: the size needed
}

// Maps `length` bytes at `offset` of the file `path`; the handles are closed before the view is
// read, as GetAppendedArguments does.
const uint8_t* MapWindow(const fs::path& path, uint64_t offset, DWORD length, DWORD* error) {
  HANDLE file = CreateFileW(qmbtest::WidePath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  *error = 0;
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return nullptr;
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  // The error is fetched before CloseHandle, which could replace the thread's last error.
  if (mapping == nullptr) *error = GetLastError();
  CloseHandle(file);
  if (mapping == nullptr) return nullptr;
  // The 64-bit offset goes in as two halves. The view keeps the mapping alive once both handles
  // are closed, and the caller has to unmap it.
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                                   static_cast<DWORD>(offset), length);
  if (view == nullptr) *error = GetLastError();
  CloseHandle(mapping);
  return static_cast<const uint8_t*>(view);
}

TEST(PlatformMappings, WindowsOfAFile) {
  qmbtest::TempDir dir;
  const fs::path path = dir.File("big.bin"), empty = dir.File("empty.bin");
  Bytes bytes(200000);
  // The shifted term makes blocks differ that i * 7 alone would repeat every 256 bytes: offset 0
  // holds 0, offset 65536 holds 128.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  ASSERT_TRUE(qmbtest::WriteBytes(path, bytes));
  ASSERT_TRUE(qmbtest::WriteBytes(empty, Bytes()));
  DWORD error = 0;
  struct Case {
    uint64_t offset;
    DWORD length;
    bool ok;
  };
  // Every offset is a multiple of 65536, so only the range decides. In the last case offset plus
  // length wraps around to 100, which a check by plain addition would take for a position inside
  // the file.
  const Case cases[] = {
      {0, 200000, true},
      {65536, 65536, true},
      {131072, 200000 - 131072, true},
      {131072, 0, true},                            // 0: up to the end
      {131072, 200000 - 131072 + 1, false},         // one byte past the end
      {262144, 16, false},                          // beyond the end
      {0xFFFFFFFFFFFF0000ull, 65536 + 100, false},  // the window of a file too short
  };
  for (const Case& c : cases) {
    const uint8_t* view = MapWindow(path, c.offset, c.length, &error);
    if (!c.ok) {
      EXPECT_EQ(nullptr, view) << c.offset << "+" << c.length;
      if (view) UnmapViewOfFile(view);
      continue;
    }
    ASSERT_NE(nullptr, view) << c.offset << "+" << c.length << " error " << error;
    const size_t length = c.length ? c.length : static_cast<size_t>(bytes.size() - c.offset);
    EXPECT_EQ(0, std::memcmp(view, bytes.data() + c.offset, length));
    EXPECT_TRUE(UnmapViewOfFile(view));
  }
  // Offsets are multiples of the allocation granularity.
  EXPECT_EQ(nullptr, MapWindow(path, 4096, 4096, &error));
  // MapWindow resets the error on each call, so a nonzero value comes from this one.
  EXPECT_NE(0u, error);
  // A mapping sized by the file can't be created for an empty file, so this fails before any view
  // is requested.
  EXPECT_EQ(nullptr, MapWindow(empty, 0, 0, &error));
  EXPECT_NE(0u, error);
}

TEST(PlatformLibraries, VersionDllByFullPath) {
  WCHAR dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  const qmbtest::WString path = Wide(U16(dir) + u"\\version.dll");
  HMODULE version = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(nullptr, version);
  const char* names[] = {"GetFileVersionInfoW", "GetFileVersionInfoSizeW", "VerQueryValueW"};
  for (const char* name : names)
    EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(version, name))) << name;
  SetLastError(0);
  EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(version, "NoSuchFunction")));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  // Loading the same path again returns the same handle and raises its reference count, so each of
  // the two loads needs its own FreeLibrary.
  HMODULE again = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  EXPECT_EQ(version, again);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(version));
  SetLastError(0);
  EXPECT_EQ(nullptr, LoadLibraryExW(Wide(U16(dir) + u"\\no-such-library.dll").c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

}  // namespace
