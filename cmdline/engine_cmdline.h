// The engine command line: the program token of the process command line, the version-resource
// arguments, the appended argument block and the remaining arguments, joined by single blanks.
// Part of the engine command line (cmdline/).
#pragma once
#include "base/base.h"

// Where the program token of `command_line` ends and where the remaining arguments begin.
struct CommandLineSplit {
  LPCWSTR token_end;  // the space, tab or NUL that ends the program token
  LPCWSTR arguments;  // the first character after the run of spaces and tabs behind it, or the NUL
};

// Splits a NUL-terminated command line. A token that opens with a double or a single quote runs
// to the next lone quote of the same kind (a doubled one does not close it; the other kind is an
// ordinary character) or, unclosed, to the NUL; characters behind the closing quote up to the
// next space, tab or NUL still belong to it. Only space and tab count as whitespace.
CommandLineSplit SplitCommandLine(LPCWSTR command_line);

// Returns a new MemAlloc block holding the composed command line: the process command line
// (GetCommandLineW) up to its remaining arguments (the program token and the whitespace behind
// it, as they stood), a blank, the version arguments of `module_path`, a blank, its appended
// arguments, a blank, and the remaining arguments as they stood. Missing extra arguments count
// as empty. Behind the terminator extra_room + 28 characters are free and zero, so at least
// `extra_room` characters can be written there. The caller releases the block with MemFree.
// Returns null when a heap block it needs cannot be had or when the block would not fit in
// 2^31 characters.
WCHAR* BuildEngineCommandLine(LPCWSTR module_path, DWORD extra_room);
