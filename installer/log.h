// The setup engine's log (/LOG=path): UTF-8 lines, one per step, written as they happen so that a
// log of a run that stops half way still shows how far it came. Part of installer/ (Windows).
#pragma once
#include "base/base.h"

struct SetupLog {
  HANDLE File;  // INVALID_HANDLE_VALUE when no log is kept
  DWORD Error;  // the first failure of a write; later lines are not written
};

// Creates (or replaces) the log at `path`; null keeps no log. Returns 0 or the error of
// CreateFileW, with the log then kept nowhere.
DWORD LogOpen(SetupLog* log, LPCWSTR path);

// Writes the pieces (null-terminated list of strings, null pieces skipped) as one line. Nothing
// when no log is kept.
void LogLine(SetupLog* log, LPCWSTR a, LPCWSTR b = nullptr, LPCWSTR c = nullptr,
             LPCWSTR d = nullptr);
// One line: `label`, then the number in decimal, then `tail`.
void LogNumber(SetupLog* log, LPCWSTR label, ULONGLONG value, LPCWSTR tail = nullptr);

void LogClose(SetupLog* log);  // safe twice
