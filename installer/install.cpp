// Installing a payload into a folder, all or nothing.
//
// Map: paths and trees (LongPath, RemoveTree), the record of items the walk met, the walk's
// callbacks (staging), the commit and its undo, Install.
#include "installer/install.h"

#include "installer/text.h"

namespace {

// ---- paths and trees ---------------------------------------------------------------------------

bool IsSlash(WCHAR c) { return c == '\\' || c == '/'; }

// `base` + '\' + `name` into a new text; the caller checks Failed.
void Join(Text* out, LPCWSTR base, LPCWSTR name) {
  TextAppend(out, base);
  if (out->Length && !IsSlash(out->Chars[out->Length - 1])) TextAppendChar(out, '\\');
  TextAppend(out, name);
}

// Removes the tree at `path` (files with their read-only bit cleared, then folders), depth
// first. Best effort: what cannot be removed stays. A link to a folder is removed, not entered.
void RemoveTree(LPCWSTR path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (attributes & FILE_ATTRIBUTE_READONLY)
      SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    DeleteFileW(path);
    return;
  }
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    Text pattern = {};
    Join(&pattern, path, QMB_W("*"));
    WIN32_FIND_DATAW found;
    HANDLE find = pattern.Failed ? INVALID_HANDLE_VALUE : FindFirstFileW(pattern.Chars, &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const WCHAR* n = found.cFileName;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        Text child = {};
        Join(&child, path, n);
        if (!child.Failed) RemoveTree(child.Chars);
        TextFree(&child);
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    TextFree(&pattern);
  }
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
  RemoveDirectoryW(path);
}

DWORD LastErrorOr(DWORD fallback) {
  const DWORD error = GetLastError();
  return error ? error : fallback;
}

// ---- the items of the package, as the walk met them --------------------------------------------

enum ItemState : DWORD {
  ITEM_STAGED = 1,   // written (a file) or created (a folder) in the staging folder
  ITEM_ASIDE = 2,    // what stood at its place in the target was moved to the backup folder
  ITEM_CREATED = 4,  // a folder the commit created in the target
  ITEM_PLACED = 8,   // a file the commit renamed into the target
};

struct Item {
  DWORD Kind;  // PAYLOAD_ITEM_FOLDER or PAYLOAD_ITEM_FILE
  DWORD State;
  DWORD Attributes;
  FILETIME LastWrite;
  WCHAR* Path;    // relative, '\'
  WCHAR* Staged;  // the long path in the staging folder
};

struct Run {
  InstallJob* Job;
  WCHAR* Target;   // long form
  WCHAR* Staging;  // long form; created by Install
  WCHAR* Backup;   // long form; created when the first item goes aside
  Item* Items;
  DWORD Count, Capacity;
  DWORD Files;  // files visited so far
  // Folders above the target that Install created, outermost first.
  WCHAR* Ancestors[64];
  DWORD AncestorCount;
  BOOL TargetCreated;
};

Item* AddItem(Run* run) {
  if (run->Count == run->Capacity) {
    const DWORD capacity = run->Capacity ? run->Capacity * 2 : 64;
    if (capacity > 0x7FFFFFF) return nullptr;
    Item* items = static_cast<Item*>(MemAlloc(capacity * sizeof(Item)));
    if (items == nullptr) return nullptr;
    for (DWORD i = 0; i < run->Count; ++i) items[i] = run->Items[i];
    MemFree(run->Items);
    run->Items = items;
    run->Capacity = capacity;
  }
  Item* item = &run->Items[run->Count++];
  *item = Item{};
  return item;
}

bool Cancelled(Run* run) { return run->Job->Cancelled != 0; }

// ---- the walk: everything into the staging folder ----------------------------------------------

DWORD Visit(void* context, const PayloadItem* source, DWORD* action, LPCWSTR* target) {
  Run* run = static_cast<Run*>(context);
  InstallJob* job = run->Job;
  if (source->Kind == PAYLOAD_ITEM_FILE) {
    ++run->Files;
    if (job->CancelAtFile && run->Files == job->CancelAtFile) InstallCancel(job);
    if (job->PausePerFile) Sleep(job->PausePerFile);
  }
  if (Cancelled(run)) return ERROR_CANCELLED;
  Item* item = AddItem(run);
  if (item == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  item->Kind = source->Kind;
  item->Attributes = source->Attributes;
  item->LastWrite = source->LastWrite;
  DWORD length = 0;
  while (source->Path[length]) ++length;
  item->Path = WideCopy(source->Path, length);
  Text staged = {};
  Join(&staged, run->Staging, source->Path);
  if (item->Path == nullptr || staged.Failed) {
    TextFree(&staged);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  item->Staged = staged.Chars;
  if (source->Kind == PAYLOAD_ITEM_FOLDER) {
    if (!CreateDirectoryW(item->Staged, nullptr)) return LastErrorOr(ERROR_CANNOT_MAKE);
    item->State = ITEM_STAGED;
    LogLine(job->Log, QMB_W("folder "), item->Path);
    *action = PAYLOAD_SKIP;
    return 0;
  }
  Text line = {};
  TextAppend(&line, item->Path);
  TextAppend(&line, QMB_W(", "));
  TextAppendDecimal(&line, source->Size);
  TextAppend(&line, QMB_W(" bytes"));
  LogLine(job->Log, QMB_W("file "), TextChars(&line));
  TextFree(&line);
  item->State = ITEM_STAGED;  // the library removes a file it could not finish
  *action = PAYLOAD_WRITE_FILE;
  *target = item->Staged;
  return 0;
}

void Progress(void* context, DWORD consumed, DWORD total, const PayloadItem* item) {
  Run* run = static_cast<Run*>(context);
  if (run->Job->Progress)
    run->Job->Progress(run->Job->Context, consumed, total, item ? item->Path : nullptr);
}

// ---- the commit and its undo -------------------------------------------------------------------

DWORD TargetPath(Run* run, const Item* item, Text* out) {
  Join(out, run->Target, item->Path);
  return out->Failed ? ERROR_NOT_ENOUGH_MEMORY : 0;
}

DWORD BackupPath(Run* run, DWORD index, Text* out) {
  if (run->Backup == nullptr) {
    Text backup = {};
    TextAppend(&backup, run->Staging);
    TextAppend(&backup, QMB_W("-old"));
    if (backup.Failed) return ERROR_NOT_ENOUGH_MEMORY;
    if (!CreateDirectoryW(backup.Chars, nullptr)) {
      const DWORD error = LastErrorOr(ERROR_CANNOT_MAKE);
      TextFree(&backup);
      return error;
    }
    run->Backup = backup.Chars;
  }
  Join(out, run->Backup, nullptr);
  TextAppendDecimal(out, index);
  return out->Failed ? ERROR_NOT_ENOUGH_MEMORY : 0;
}

// Moves whatever stands at `path` into the backup folder as item `index`.
DWORD PutAside(Run* run, DWORD index, LPCWSTR path) {
  Text backup = {};
  DWORD error = BackupPath(run, index, &backup);
  if (error == 0 && !MoveFileW(path, backup.Chars)) error = LastErrorOr(ERROR_ACCESS_DENIED);
  TextFree(&backup);
  if (error == 0) run->Items[index].State |= ITEM_ASIDE;
  return error;
}

// One commit step per item, folders before the files in them (the walk's order).
DWORD CommitItem(Run* run, DWORD index) {
  Item* item = &run->Items[index];
  Text target = {};
  DWORD error = TargetPath(run, item, &target);
  if (error) return error;
  const DWORD existing = GetFileAttributesW(target.Chars);
  if (item->Kind == PAYLOAD_ITEM_FOLDER) {
    if (existing != INVALID_FILE_ATTRIBUTES && !(existing & FILE_ATTRIBUTE_DIRECTORY))
      error = PutAside(run, index, target.Chars);
    if (error == 0 && (existing == INVALID_FILE_ATTRIBUTES || (item->State & ITEM_ASIDE))) {
      if (CreateDirectoryW(target.Chars, nullptr))
        item->State |= ITEM_CREATED;
      else
        error = LastErrorOr(ERROR_CANNOT_MAKE);
    }
  } else {
    if (existing != INVALID_FILE_ATTRIBUTES) {
      error = PutAside(run, index, target.Chars);
      if (error == 0) LogLine(run->Job->Log, QMB_W("kept aside "), item->Path);
    }
    if (error == 0) {
      if (MoveFileW(item->Staged, target.Chars))
        item->State |= ITEM_PLACED;
      else
        error = LastErrorOr(ERROR_ACCESS_DENIED);
    }
  }
  if (error) LogNumber(run->Job->Log, QMB_W("commit failed: error "), error);
  TextFree(&target);
  return error;
}

// Undoes the commit steps of items [0, count) in reverse: a placed file goes back to the staging
// folder, a created folder is removed, what was put aside comes back.
void Undo(Run* run, DWORD count) {
  for (DWORD i = count; i-- > 0;) {
    Item* item = &run->Items[i];
    Text target = {};
    if (TargetPath(run, item, &target)) continue;
    if (item->State & ITEM_PLACED) MoveFileW(target.Chars, item->Staged);
    if (item->State & ITEM_CREATED) RemoveDirectoryW(target.Chars);
    if (item->State & ITEM_ASIDE) {
      Text backup = {};
      if (BackupPath(run, i, &backup) == 0) MoveFileW(backup.Chars, target.Chars);
      TextFree(&backup);
    }
    item->State &= ~(ITEM_PLACED | ITEM_CREATED | ITEM_ASIDE);
    TextFree(&target);
  }
}

// Files of the target that the commit will replace must be free to be renamed: another process
// that holds one open without sharing its deletion would stop the commit half way. Found here,
// nothing has been moved yet.
DWORD CheckReplaced(Run* run) {
  for (DWORD i = 0; i < run->Count; ++i) {
    if (run->Items[i].Kind != PAYLOAD_ITEM_FILE) continue;
    Text target = {};
    DWORD error = TargetPath(run, &run->Items[i], &target);
    if (error) return error;
    const DWORD existing = GetFileAttributesW(target.Chars);
    if (existing != INVALID_FILE_ATTRIBUTES && !(existing & FILE_ATTRIBUTE_DIRECTORY)) {
      HANDLE file = CreateFileW(target.Chars, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        error = LastErrorOr(ERROR_SHARING_VIOLATION);
        LogLine(run->Job->Log, QMB_W("in use: "), run->Items[i].Path);
      } else {
        CloseHandle(file);
      }
    }
    TextFree(&target);
    if (error) return error;
  }
  return 0;
}

// The package's folders get their times and attributes last, innermost first, since placing the
// files changed their times.
void FinishFolders(Run* run) {
  for (DWORD i = run->Count; i-- > 0;) {
    Item* item = &run->Items[i];
    if (item->Kind != PAYLOAD_ITEM_FOLDER) continue;
    Text target = {};
    if (TargetPath(run, item, &target)) continue;
    HANDLE folder = CreateFileW(target.Chars, FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder != INVALID_HANDLE_VALUE) {
      SetFileTime(folder, nullptr, nullptr, &item->LastWrite);
      CloseHandle(folder);
    }
    const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_ARCHIVE;
    if (item->Attributes & kept) SetFileAttributesW(target.Chars, item->Attributes & kept);
    TextFree(&target);
  }
}

DWORD Commit(Run* run) {
  InstallJob* job = run->Job;
  if (DWORD error = CheckReplaced(run)) return error;
  LogNumber(job->Log, QMB_W("commit: "), run->Count, QMB_W(" items"));
  for (DWORD i = 0; i < run->Count; ++i) {
    if (job->CancelAtCommit && i + 1 == job->CancelAtCommit) InstallCancel(job);
    DWORD error = Cancelled(run) ? ERROR_CANCELLED : CommitItem(run, i);
    if (error) {
      LogLine(job->Log, QMB_W("rollback"));
      Undo(run, i + 1);
      return error;
    }
  }
  FinishFolders(run);
  return 0;
}

// ---- the folders above the target --------------------------------------------------------------

// Creates the missing folders above and including `target` (a long path), outermost first, and
// records them so that a failure removes them again.
DWORD CreateTargetFolders(Run* run) {
  const WCHAR* path = run->Target;
  DWORD length = 0;
  while (path[length]) ++length;
  // Where the first component that may be created begins: behind "\\?\C:\" or the share of
  // "\\?\UNC\server\share\".
  DWORD start = 4;
  if (StartsWithAscii(path + 4, length - 4, "UNC\\")) {
    start = 8;
    for (int separators = 0; start < length && separators < 2; ++start) {
      if (path[start] == '\\') ++separators;
    }
  } else {
    start = 7;
  }
  if (start >= length) return ERROR_BAD_PATHNAME;
  for (DWORD i = start; i <= length; ++i) {
    if (i < length && path[i] != '\\') continue;
    WCHAR* prefix = WideCopy(path, i);
    if (prefix == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD attributes = GetFileAttributesW(prefix);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      MemFree(prefix);
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
      continue;
    }
    if (!CreateDirectoryW(prefix, nullptr)) {
      const DWORD error = LastErrorOr(ERROR_CANNOT_MAKE);
      MemFree(prefix);
      return error;
    }
    if (i == length) {
      run->TargetCreated = TRUE;
      MemFree(prefix);
    } else if (run->AncestorCount < sizeof(run->Ancestors) / sizeof(run->Ancestors[0])) {
      run->Ancestors[run->AncestorCount++] = prefix;
    } else {
      RemoveDirectoryW(prefix);
      MemFree(prefix);
      return ERROR_FILENAME_EXCED_RANGE;
    }
  }
  return 0;
}

void RemoveTargetFolders(Run* run) {
  if (run->TargetCreated) RemoveDirectoryW(run->Target);
  run->TargetCreated = FALSE;
  while (run->AncestorCount) {
    WCHAR* ancestor = run->Ancestors[--run->AncestorCount];
    RemoveDirectoryW(ancestor);
    MemFree(ancestor);
  }
}

// The nearest folder at or above `target` (a long path) that exists, with a closing '\', for the
// space check; the drive's root "\\?\C:\" at the latest.
DWORD ExistingFolder(LPCWSTR target, Text* out) {
  TextAppend(out, target);
  while (!out->Failed) {
    const DWORD attributes = GetFileAttributesW(out->Chars);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (out->Chars[out->Length - 1] != '\\') TextAppendChar(out, '\\');
      return out->Failed ? ERROR_NOT_ENOUGH_MEMORY : 0;
    }
    DWORD cut = out->Length;
    while (cut > 0 && out->Chars[cut - 1] != '\\') --cut;
    if (cut == 0 || out->Length <= 7) return ERROR_PATH_NOT_FOUND;
    TextTruncate(out, cut > 7 ? cut - 1 : 7);
  }
  return ERROR_NOT_ENOUGH_MEMORY;
}

DWORD CheckSpace(Run* run) {
  InstallJob* job = run->Job;
  Text folder = {};
  DWORD error = ExistingFolder(run->Target, &folder);
  ULARGE_INTEGER available, total, free;
  if (error == 0 && !GetDiskFreeSpaceExW(folder.Chars, &available, &total, &free))
    error = LastErrorOr(ERROR_PATH_NOT_FOUND);
  TextFree(&folder);
  if (error) return error;
  // The files once (the commit renames, it does not copy), a cluster's slack for each file and
  // folder, and room for the folders' own records.
  const ULONGLONG items = static_cast<ULONGLONG>(job->Info->FileCount) + job->Info->FolderCount + 1;
  job->Needed = job->Info->DataBytes + items * 4096 + 65536;
  job->Free = available.QuadPart;
  LogNumber(job->Log, QMB_W("space needed: "), job->Needed, QMB_W(" bytes"));
  LogNumber(job->Log, QMB_W("space free: "), job->Free, QMB_W(" bytes"));
  return job->Free < job->Needed ? ERROR_DISK_FULL : 0;
}

// A staging folder of its own beside the target: "<target>.~qmb<n>".
DWORD CreateStaging(Run* run) {
  for (DWORD n = GetCurrentProcessId() % 10000;; ++n) {
    Text staging = {};
    TextAppend(&staging, run->Target);
    TextAppend(&staging, QMB_W(".~qmb"));
    TextAppendDecimal(&staging, n);
    if (staging.Failed) return ERROR_NOT_ENOUGH_MEMORY;
    if (CreateDirectoryW(staging.Chars, nullptr)) {
      run->Staging = staging.Chars;
      return 0;
    }
    const DWORD error = LastErrorOr(ERROR_CANNOT_MAKE);
    TextFree(&staging);
    if (error != ERROR_ALREADY_EXISTS || n > 0x7FFFFFFF) return error;
  }
}

DWORD Stage(Run* run) {
  struct PayloadWalk walk = {};
  walk.Context = run;
  walk.Visit = Visit;
  walk.Progress = Progress;
  return PayloadWalk(run->Job->Source, &walk);
}

void Release(Run* run) {
  for (DWORD i = 0; i < run->Count; ++i) {
    MemFree(run->Items[i].Path);
    MemFree(run->Items[i].Staged);
  }
  MemFree(run->Items);
  MemFree(run->Staging);
  MemFree(run->Backup);
  RemoveTargetFolders(run);
  MemFree(run->Target);
}

}  // namespace

WCHAR* LongPath(LPCWSTR path) {
  Text out = {};
  DWORD length = static_cast<DWORD>(lstrlenW(path));
  if (StartsWithAscii(path, length, "\\\\?\\")) {
    TextAppend(&out, path);
  } else if (length >= 2 && path[0] == '\\' && path[1] == '\\') {
    TextAppend(&out, QMB_W("\\\\?\\UNC\\"));
    TextAppend(&out, path + 2);
  } else {
    TextAppend(&out, QMB_W("\\\\?\\"));
    TextAppend(&out, path);
  }
  // No closing separator: the staging folder's name is the target's plus a suffix.
  while (!out.Failed && out.Length > 7 && out.Chars[out.Length - 1] == '\\')
    TextTruncate(&out, out.Length - 1);
  if (out.Failed) return nullptr;
  return out.Chars;
}

void InstallCancel(InstallJob* job) {
  InterlockedExchange(const_cast<LONG*>(&job->Cancelled), 1);
  PayloadCancel(job->Source);
}

DWORD Install(InstallJob* job) {
  Run run = {};
  run.Job = job;
  run.Target = LongPath(job->Target);
  if (run.Target == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD error = 0;
  const DWORD existing = GetFileAttributesW(run.Target);
  if (existing != INVALID_FILE_ATTRIBUTES && !(existing & FILE_ATTRIBUTE_DIRECTORY))
    error = ERROR_DIRECTORY;
  if (error == 0) error = CheckSpace(&run);
  if (error == 0 && Cancelled(&run)) error = ERROR_CANCELLED;
  if (error == 0) error = CreateTargetFolders(&run);
  if (error == 0) error = CreateStaging(&run);
  if (error == 0) {
    error = Stage(&run);
    if (error == 0 && Cancelled(&run)) error = ERROR_CANCELLED;
    if (error == 0) error = Commit(&run);
  }
  if (error == 0) {
    // Committed: the target is now what the package makes it, and the folders created for it
    // stay. The replaced files go.
    run.TargetCreated = FALSE;
    while (run.AncestorCount) MemFree(run.Ancestors[--run.AncestorCount]);
  }
  // After a failure the backup folder is empty once the undo has brought everything back; what
  // the undo could not bring back stays there rather than be lost.
  if (run.Backup) {
    if (error == 0)
      RemoveTree(run.Backup);
    else
      RemoveDirectoryW(run.Backup);
  }
  if (run.Staging) RemoveTree(run.Staging);
  Release(&run);
  return error;
}
