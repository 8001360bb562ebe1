// The part of a Windows command line behind the program token, for the small helper programs of
// the tests and benchmarks that run under Wine without a C runtime: the token is skipped as the
// system's own parser skips it (a quoted token up to its closing quote, else up to a blank or a
// tab), then the blanks and tabs behind it. Windows build only.
#pragma once
#include <windows.h>

inline const wchar_t* CommandTail(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}
