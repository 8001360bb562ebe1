// Host Win32 layer: the two wide-string helpers of kernel32 that the core uses.
#include "internal.h"

int lstrlenW(LPCWSTR text) {
  qmbplat::Note(qmbplat::Call::lstrlenW, "");
  if (text == nullptr) return 0;
  int length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// Copies up to count - 1 characters, stopping at the source's NUL, and terminates the copy
// whenever count is at least 1; a count of 0 writes nothing.
LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int count) {
  qmbplat::Note(qmbplat::Call::lstrcpynW, std::to_string(count));
  if (dest == nullptr || src == nullptr || count <= 0) return dest;
  LPWSTR d = dest;
  while (count > 1 && *src != 0) {
    *d++ = *src++;
    --count;
  }
  *d = 0;
  return dest;
}
