// The setup engine's command line: what the launcher hands over (the program token, the
// version-resource and appended arguments, the user's arguments, and the trailing /d:"<setup>"),
// split into the engine's switches and the arguments it passes on to the program it runs after
// the install. Part of installer/, built in both builds; it touches no system call.
#pragma once
#include "base/base.h"

struct SetupArgs {
  BOOL Silent;     // /S
  BOOL Verify;     // /VERIFY
  WCHAR* Folder;   // /D=, as given (variables not yet expanded); null when absent
  WCHAR* LogPath;  // /LOG=; null when absent
  WCHAR* Setup;    // the path of the trailing /d:"..."; null when there is none
  WCHAR* Passed;   // the other arguments as they stood (quotes kept), joined by single blanks
  DWORD PassedCount;
};

// Parses `command_line`. The program token is passed over (a quoted token to its closing quote
// and on to the next blank, else to the first blank); the
// launcher's /d:"path" counts only as the last argument, its closing quote the last character but
// blanks. Between the two, arguments are separated by blanks and tabs outside double quotes;
// quotes group and are removed from a switch's value. Switches are matched without regard to
// ASCII case: /S, /VERIFY, /LOG=path, /D=path. /D= written without any quote takes everything
// behind it up to the /d: argument (blanks inside and trailing blanks dropped), so it must come
// last; written with quotes ("/D=C:\My App" or /D="C:\My App") it is one argument. A later /D= or
// /LOG= replaces an earlier one. Every other argument goes to Passed unchanged.
// Results: 0 with every field set (Passed is "" when nothing is passed; the caller releases the
// blocks with FreeSetupArgs); 87 (ERROR_INVALID_PARAMETER) for a /D= or /LOG= with an empty
// value; 8 (ERROR_NOT_ENOUGH_MEMORY). On a failure no block is held.
DWORD ParseSetupArgs(LPCWSTR command_line, SetupArgs* args);

// Releases the blocks of `args` and zeroes it; safe twice.
void FreeSetupArgs(SetupArgs* args);
