// Host Win32 layer: MultiByteToWideChar for UTF-8 (65001) and the ANSI code page (0, and 1252 by
// its number), which is Windows-1252 on the host.
#include "codepage.h"

#include <string.h>

#include "internal.h"

namespace {

constexpr DWORD kMbErrInvalidChars = 0x08;
constexpr DWORD kErrorInvalidFlags = 1004;

// 0x80..0x9F of code page 1252; the rest of the page equals Latin-1.
constexpr WCHAR kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Decodes UTF-8 into `out` (when not null) and returns the number of units. Each ill-formed
// stretch (the longest prefix of a sequence that could still have become valid, or one stray
// byte) becomes one U+FFFD; with `strict` set it makes the call fail instead (returns -1).
int DecodeUtf8(const unsigned char* in, size_t size, WCHAR* out, bool strict) {
  int units = 0;
  size_t i = 0;
  auto put = [&](WCHAR unit) {
    if (out) out[units] = unit;
    ++units;
  };
  while (i < size) {
    const unsigned char b = in[i];
    if (b < 0x80) {
      put(b);
      ++i;
      continue;
    }
    size_t need;
    uint32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      if (strict) return -1;
      put(0xFFFD);
      ++i;
      continue;
    }
    size_t k = 1;
    bool ok = true;
    for (; k <= need; ++k) {
      if (i + k >= size) {
        ok = false;
        break;
      }
      const unsigned char cb = in[i + k];
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (cb < min || cb > max) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      if (strict) return -1;
      put(0xFFFD);
      i += k;  // the lead byte and the continuation bytes that fitted
      continue;
    }
    i += need + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      put(static_cast<WCHAR>(0xD800 + (c >> 10)));
      put(static_cast<WCHAR>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<WCHAR>(c));
    }
  }
  return units;
}

std::string Detail(UINT code_page, int bytes, int capacity) {
  return std::to_string(code_page) + " " + std::to_string(bytes) + " " + std::to_string(capacity);
}

}  // namespace

namespace qmbplat {

WCHAR WideFromAnsi(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? kHigh1252[byte - 0x80] : byte;
}

char AnsiFromWide(WCHAR unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  for (int i = 0; i < 32; ++i) {
    if (kHigh1252[i] == unit) return static_cast<char>(0x80 + i);
  }
  return '?';
}

}  // namespace qmbplat

// Windows rules kept here: a count of -1 measures up to and with the NUL; a count of 0 or no
// text fails with ERROR_INVALID_PARAMETER; a capacity of 0 asks for the number of units needed;
// an output that does not fit fails with ERROR_INSUFFICIENT_BUFFER.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int bytes, LPWSTR out,
                        int capacity) {
  if (qmbplat::Enter(qmbplat::Call::MultiByteToWideChar, Detail(code_page, bytes, capacity)))
    return 0;
  if (text == nullptr || bytes == 0 || bytes < -1 || capacity < 0 ||
      (capacity > 0 && out == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool utf8 = code_page == CP_UTF8;
  if (!utf8 && code_page != CP_ACP && code_page != 1252) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (utf8 && (flags & ~kMbErrInvalidChars) != 0) {
    SetLastError(kErrorInvalidFlags);
    return 0;
  }
  const size_t size = bytes == -1 ? strlen(text) + 1 : static_cast<size_t>(bytes);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  int needed;
  if (utf8) {
    needed = DecodeUtf8(in, size, nullptr, (flags & kMbErrInvalidChars) != 0);
    if (needed < 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    needed = static_cast<int>(size);
  }
  if (capacity == 0) return needed;
  if (needed > capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (utf8) {
    DecodeUtf8(in, size, out, false);
  } else {
    for (size_t i = 0; i < size; ++i) out[i] = qmbplat::WideFromAnsi(in[i]);
  }
  return needed;
}
