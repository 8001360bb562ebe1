// Host Win32 layer: UTF-16 <-> UTF-8 conversion of paths and text.
#include "internal.h"

namespace qmbplat {

// Converts text between UTF-16 and UTF-8 one code point at a time and reports no errors: input
// that cannot be decoded turns into U+FFFD. Utf8FromWide reads up to the NUL and gives an empty
// string for null, while WideFromUtf8 goes by the string's size and so carries embedded NULs
// across. PathFromWide runs Utf8FromWide first and then swaps the separators.
std::string Utf8FromWide(const WCHAR* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const WCHAR* p = text; *p; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string WideFromUtf8(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    uint32_t c;
    size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // Keeps text[i + k] below in range. One U+FFFD stands for whatever is left: a final E2 82
    // gives a single U+FFFD.
    if (i + len > n) {
      out += u'\uFFFD';
      break;
    }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh: E2 41
    // 42 gives U+FFFD, 'A', 'B'.
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string PathFromWide(const WCHAR* path) {
  std::string out = Utf8FromWide(path);
  for (char& c : out) {
    // Going byte by byte is enough, as UTF-8 uses bytes below 0x80 for ASCII alone.
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace qmbplat
