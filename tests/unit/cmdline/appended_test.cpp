// GetAppendedArguments on files: the tail window (exactly it, no byte before it), both forms at
// the end of real files, and files that end in no block.
#include <gtest/gtest.h>

#include <algorithm>

#include "cmdline/appended_args.h"
#include "cmdline_support.h"

namespace {

using cmdtest::Bytes;
using cmdtest::U16;
using qmbtest::TempDir;

struct Window {
  uint64_t size;
  bool mapped;
  uint64_t offset;
  uint64_t length;
};

// The window examples: file size, window offset and window length.
const Window kWindows[] = {
    {65535, false, 0, 0},
    {65536, true, 0, 65536},
    {100000, true, 0, 100000},
    {131071, true, 0, 131071},
    {131072, true, 65536, 65536},
    {196608, true, 131072, 65536},
    {2705320, true, 2621440, 83880},
};

// A file of `size` bytes of 'x' ending in "|>", with "<|" at `marker` (if it fits).
Bytes FileWithMarker(uint64_t size, int64_t marker) {
  Bytes file(size, 'x');
  file[size - 2] = '|';
  file[size - 1] = '>';
  if (marker >= 0) {
    file[marker] = '<';
    file[marker + 1] = '|';
  }
  return file;
}

WCHAR* AppendedOf(const TempDir& dir, const Bytes& bytes) {
  const auto path = dir.File("setup.exe");
  EXPECT_TRUE(qmbtest::WriteBytes(path, bytes));
  return GetAppendedArguments(qmbtest::WidePath(path).c_str());
}

TEST(AppendedArguments, ExactlyTheTailWindowIsExamined) {
  TempDir dir;
  for (const Window& w : kWindows) {
    SCOPED_TRACE(w.size);
    const int64_t offset = static_cast<int64_t>(w.offset);
    // An opening marker one byte into the window gives the text up to the closing marker.
    WCHAR* text = AppendedOf(dir, FileWithMarker(w.size, w.mapped ? offset + 1 : 1));
    if (!w.mapped) {
      EXPECT_EQ(nullptr, text);
      MemFree(text);
      continue;
    }
    ASSERT_NE(nullptr, text);
    const size_t expected = static_cast<size_t>(w.length - 5);
    EXPECT_EQ(std::u16string(expected, u'x'), U16(text));
    MemFree(text);
    // One that starts at the window's first byte is not seen, nor one right before the window.
    text = AppendedOf(dir, FileWithMarker(w.size, offset));
    EXPECT_EQ(nullptr, text);
    MemFree(text);
    if (offset >= 2) {
      text = AppendedOf(dir, FileWithMarker(w.size, offset - 2));
      EXPECT_EQ(nullptr, text);
      MemFree(text);
    }
  }
}

TEST(AppendedArguments, BothFormsAtTheEndOfAFile) {
  TempDir dir;
  struct Case {
    const char* name;
    size_t filler;  // bytes before the block
    Bytes block;
    std::u16string text;
  };
  const Bytes open16 = cmdtest::Utf16Le(u"<|"), close16 = cmdtest::Utf16Le(u"|>");
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
      for (uint8_t b : p) out.push_back(b);
    }
    return out;
  };
  const Case cases[] = {
      {"8-bit", 70000,
       concat({Bytes{'<', '|'}, Bytes{'/', 'q', ' ', '"', 'a', ' ', 'b', '"'}, Bytes{'|', '>'}}),
       u"/q \"a b\""},
      {"UTF-8", 70000, concat({Bytes{0xEF, 0xBB, 0xBF, '<', '|', 0xE2, 0x82, 0xAC, '|', '>'}}),
       u"\u20AC"},
      {"UTF-16, even size", 70000, concat({open16, cmdtest::Utf16Le(u"/x \u4E2D"), close16}),
       u"/x \u4E2D"},
      {"UTF-16, odd size", 70001, concat({open16, cmdtest::Utf16Le(u"/x \u4E2D"), close16}),
       u"/x \u4E2D"},
      {"the whole file is the window", 65536 - 6, concat({Bytes{'x', '<', '|', 'a', '|', '>'}}),
       u"a"},
  };
  for (const Case& c : cases) {
    Bytes file(c.filler, 0);
    for (uint8_t b : c.block) file.push_back(b);
    WCHAR* text = AppendedOf(dir, file);
    ASSERT_NE(nullptr, text) << c.name;
    EXPECT_EQ(c.text, U16(text)) << c.name;
    MemFree(text);
  }
}

TEST(AppendedArguments, NoBlock) {
  TempDir dir;
  const Bytes block = {'<', '|', 'a', '|', '>'};
  Bytes short_file(65535, 0);
  std::copy(block.begin(), block.end(),
            short_file.end() - static_cast<std::ptrdiff_t>(block.size()));
  Bytes signed_like(80000, 0);  // ends in a certificate table, not in a marker
  signed_like.back() = 0x30;
  Bytes unclosed(80000, 'x');
  unclosed[100] = '<';
  unclosed[101] = '|';
  const Bytes* files[] = {&short_file, &signed_like, &unclosed};
  for (const Bytes* f : files) {
    WCHAR* text = AppendedOf(dir, *f);
    EXPECT_EQ(nullptr, text) << f->size();
    MemFree(text);
  }
  EXPECT_EQ(nullptr, AppendedOf(dir, Bytes()));
  EXPECT_EQ(nullptr, GetAppendedArguments(qmbtest::WidePath(dir.File("missing.exe")).c_str()));
}

}  // namespace
