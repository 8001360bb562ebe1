// The setup engine QMBSETUP.DLL: what its entry point and its window share. Part of installer/
// (Windows).
#pragma once
#include "base/base.h"
#include "installer/args.h"
#include "installer/install.h"
#include "installer/log.h"

struct SetupRun {
  SetupArgs Args;
  SetupLog Log;
  Payload* Source;
  const PayloadInfo* Info;
  WCHAR* Folder;  // the install folder as a full path; the window may replace it
  InstallJob Job;
};

// The full path of the folder typed or given as `folder`: environment variables expanded,
// made absolute. New MemAlloc block, or null with *error set.
WCHAR* ResolveFolder(LPCWSTR folder, DWORD* error);

// Installs into run->Folder and, when the package names a program, runs it. Returns the result
// the engine returns (the program's exit code when one ran and was waited for).
DWORD InstallAndRun(SetupRun* run);

// Runs the package's program in the installed folder (its arguments, then those passed on) and
// returns its exit code, 0 when the package says not to wait, or the error of starting it.
DWORD RunInstalledProgram(SetupRun* run);

// The plain words for a failure, with the figures of a full disk, into `out`.
void DescribeFailure(const SetupRun* run, DWORD error, struct Text* out);

// Loads the window's libraries (user32, gdi32, comctl32, shell32, ole32) by full path from the
// system directory. 0, or 127 (ERROR_PROC_NOT_FOUND) when one of them or a function is missing.
DWORD LoadWindowLibraries();

// The window: asks for the folder, installs with progress, shows the end. Returns the engine's
// result like InstallAndRun, or 1223 when the user cancels before or during the install.
DWORD RunWindow(SetupRun* run);
