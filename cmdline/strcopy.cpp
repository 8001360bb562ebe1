// The bounded wide-string copies of the engine command line.
#include "cmdline/strcopy.h"

WCHAR* StrCopyBounded(WCHAR* dest, LPCWSTR source, WCHAR* limit) {
  while (*source != 0 && dest < limit) *dest++ = *source++;
  *dest = 0;
  return dest;
}

WCHAR* StrCopyRange(WCHAR* dest, LPCWSTR start, LPCWSTR end, WCHAR* limit) {
  while (start < end && dest < limit) *dest++ = *start++;
  *dest = 0;
  return dest;
}
