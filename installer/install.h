// Installing a payload into a folder, all or nothing: the space check, the staging folder beside
// the target (on its volume), the walk that writes every file there with its digest checked, and
// the commit by renames that replaces the package's files in an existing folder and keeps the
// others. Until the commit has succeeded the replaced files stay in a backup folder beside the
// target; on any failure or a cancel, also during the commit, every step is undone in reverse and
// the target is as it was, the staging and backup folders gone. Part of installer/ (Windows).
#pragma once
#include "base/base.h"
#include "installer/log.h"
#include "payload/payload.h"

struct InstallJob {
  // In.
  Payload* Source;
  const PayloadInfo* Info;
  LPCWSTR Target;  // the install folder, a full path (drive or UNC), as shown to the user
  SetupLog* Log;
  // Progress for a window (any may be null): called on the installing thread.
  void* Context;
  void (*Progress)(void* context, DWORD consumed, DWORD total, LPCWSTR path);
  // A deterministic cancel for the tests: before the walk visits file number CancelAtFile
  // (1-based; 0 is off), or before commit step number CancelAtCommit (1-based; 0 is off).
  DWORD CancelAtFile, CancelAtCommit;
  // For the tests of the window: a pause of this many milliseconds before each file.
  DWORD PausePerFile;
  // Set by InstallCancel from any thread.
  volatile LONG Cancelled;
  // Out: for a full disk, the figures of the message.
  ULONGLONG Needed, Free;
};

// Installs. Results: 0 (the target holds every file of the package, the staging and backup
// folders are gone); 1223 (ERROR_CANCELLED); 112 (ERROR_DISK_FULL) before anything is written,
// with Needed and Free set; 161 (ERROR_BAD_PATHNAME) for a target that is a drive's root or has
// no parent; 267 (ERROR_DIRECTORY) when the target is a file; the payload library's results
// (13 for a damaged payload, 123 for a name that would leave the folder); the error of the system
// call that failed (32 for a file of the target that another process holds open, 5 for a target
// that may not be written). On every failure the target and its parents are as they were.
DWORD Install(InstallJob* job);

// Asks a running Install to stop; it ends with 1223 once it has undone what it did.
void InstallCancel(InstallJob* job);

// The long form of `path` (a full path) for the file system calls: "\\?\" + path, or
// "\\?\UNC\" + server path; a path already in that form is kept. New MemAlloc block or null.
WCHAR* LongPath(LPCWSTR path);
