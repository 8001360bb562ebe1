// Text for the setup engine: the growing wide string, decimal numbers and UTF-8.
#include "installer/text.h"

namespace {

// Builds wide strings without a C runtime and converts them to UTF-8. The append functions end in
// TextAppendRange, which asks Grow for room, copies the characters and writes the terminator. Grow
// is where Failed is set, and it refuses all further work until TextFree clears it, so a chain of
// appends needs one check at its end.
bool Grow(Text* text, DWORD more) {
  if (text->Failed) return false;
  // The limit keeps `needed` at or below 0x40000000, so the doubling ends there at the latest and
  // the byte count, at most 0x80000000, still fits 32 bits.
  if (more > 0x3FFFFFFF - text->Length) {
    text->Failed = TRUE;
    return false;
  }
  const DWORD needed = text->Length + more + 1;
  if (needed <= text->Capacity) return true;
  // Example: length 60 plus 10 more needs 71 with the terminator, so a capacity of 64 becomes 128.
  DWORD capacity = text->Capacity ? text->Capacity : 64;
  while (capacity < needed) capacity *= 2;
  WCHAR* chars = static_cast<WCHAR*>(MemAlloc(capacity * sizeof(WCHAR)));
  if (chars == nullptr) {
    text->Failed = TRUE;
    return false;
  }
  for (DWORD i = 0; i < text->Length; ++i) chars[i] = text->Chars[i];
  MemFree(text->Chars);
  text->Chars = chars;
  text->Capacity = capacity;
  return true;
}

}  // namespace

void TextAppendRange(Text* text, const WCHAR* start, DWORD count) {
  if (!Grow(text, count)) return;
  for (DWORD i = 0; i < count; ++i) text->Chars[text->Length + i] = start[i];
  text->Length += count;
  text->Chars[text->Length] = 0;
}

void TextAppend(Text* text, LPCWSTR string) {
  if (string == nullptr) return;
  DWORD count = 0;
  while (string[count]) ++count;
  TextAppendRange(text, string, count);
}

void TextAppendChar(Text* text, WCHAR c) { TextAppendRange(text, &c, 1); }

void TextAppendDecimal(Text* text, ULONGLONG value) {
  // The largest ULONGLONG, 18446744073709551615, has exactly 20 digits. They are filled in from
  // the right, and the do loop gives "0" for zero.
  WCHAR digits[20];
  DWORD n = 0;
  do {
    digits[19 - n++] = static_cast<WCHAR>('0' + value % 10);
    value /= 10;
  } while (value);
  TextAppendRange(text, digits + 20 - n, n);
}

void TextTruncate(Text* text, DWORD length) {
  if (text->Chars == nullptr || length > text->Length) return;
  text->Length = length;
  text->Chars[length] = 0;
}

LPCWSTR TextChars(const Text* text) {
  if (text->Failed) return nullptr;
  return text->Chars ? text->Chars : QMB_W("");
}

void TextFree(Text* text) {
  MemFree(text->Chars);
  text->Chars = nullptr;
  text->Length = text->Capacity = 0;
  text->Failed = FALSE;
}

WCHAR* WideCopy(const WCHAR* start, DWORD count) {
  WCHAR* copy = static_cast<WCHAR*>(MemAlloc((count + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  for (DWORD i = 0; i < count; ++i) copy[i] = start[i];
  // No terminator is stored here: the copy ends properly because the block is expected to come
  // zeroed from MemAlloc.
  return copy;
}

DWORD Utf8FromWide(const WCHAR* text, DWORD count, char* out) {
  char* p = out;
  for (DWORD i = 0; i < count; ++i) {
    DWORD c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return static_cast<DWORD>(p - out);
}

BOOL StartsWithAscii(const WCHAR* text, DWORD length, const char* prefix) {
  DWORD i = 0;
  for (; prefix[i]; ++i) {
    // A text shorter than the prefix does not match; an empty prefix matches everything.
    if (i >= length) return FALSE;
    WCHAR c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<WCHAR>(c - 'a' + 'A');
    char p = prefix[i];
    if (p >= 'a' && p <= 'z') p = static_cast<char>(p - 'a' + 'A');
    if (c != static_cast<WCHAR>(p)) return FALSE;
  }
  return TRUE;
}
