// The strict UTF-8 decoder behind PayloadUtf8ToUtf16 and PayloadIsUtf8.
#include "payload/utf.h"

namespace {

// Decodes one scalar value at `p` (with `left` > 0 bytes): its length in bytes, 0 when the bytes
// there are no well-formed UTF-8 or encode NUL.
DWORD DecodeOne(const BYTE* p, DWORD left, DWORD* value) {
  const DWORD b0 = p[0];
  if (b0 == 0) return 0;
  if (b0 < 0x80) {
    *value = b0;
    return 1;
  }
  DWORD need, v, min;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, v = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, v = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // The character takes need + 1 bytes. E2 82 with nothing after it has need 2 and left 2, so it
  // is refused before p[2] is read.
  if (left <= need) return 0;
  for (DWORD i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms: E0 80 AF decodes to 0x2F, below the
  // minimum of 0x800 for three bytes.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *value = v;
  return need + 1;
}

}  // namespace

DWORD PayloadUtf8ToUtf16(const BYTE* utf8, DWORD length, DWORD flags, WCHAR* out, DWORD capacity,
                         DWORD* units) {
  if (units == nullptr || (utf8 == nullptr && length != 0)) return ERROR_INVALID_PARAMETER;
  DWORD n = 0, i = 0;
  bool short_buffer = false;
  while (i < length) {
    DWORD value = 0;
    const DWORD used = DecodeOne(utf8 + i, length - i, &value);
    if (used == 0) {
      *units = n;
      return ERROR_INVALID_DATA;
    }
    i += used;
    if ((flags & PAYLOAD_UTF_SLASHES) && value == '/') value = '\\';
    WCHAR pair[2];
    DWORD count = 1;
    if (value >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
      value -= 0x10000;
      pair[0] = static_cast<WCHAR>(0xD800 + (value >> 10));
      pair[1] = static_cast<WCHAR>(0xDC00 + (value & 0x3FF));
      count = 2;
    } else {
      pair[0] = static_cast<WCHAR>(value);
    }
    for (DWORD k = 0; k < count; ++k, ++n) {
      // Counting goes on after the buffer is full, so *units still reports the whole length
      // needed.
      if (out == nullptr || short_buffer) continue;
      if (n + 1 >= capacity) {
        short_buffer = true;
        continue;
      }
      out[n] = pair[k];
    }
  }
  *units = n;
  if (out == nullptr) return 0;
  // The second test catches an empty text with capacity 0, where the loop has no unit on which to
  // notice that the terminator has no room.
  if (short_buffer || n + 1 > capacity) {
    if (capacity != 0) out[n < capacity ? n : capacity - 1] = 0;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  out[n] = 0;
  return 0;
}

BOOL PayloadIsUtf8(const BYTE* utf8, DWORD length) {
  DWORD units = 0;
  return PayloadUtf8ToUtf16(utf8, length, 0, nullptr, 0, &units) == 0;
}
