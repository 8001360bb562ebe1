// PayloadInstall: the whole payload into a new folder through a staging folder beside it. The
// staging folder and every folder below it are made by this call (CreateDirectoryW refuses a name
// that is taken), opened without following a reparse point, checked to be plain folders and held
// open without delete sharing until the commit, so that nothing can swap one for a link while the
// files below it are written. Files are created new (CREATE_NEW) and checked against their
// digests by the walk. Commit is one rename of the staging folder; on any failure everything this
// call made is removed again, files first, then folders, deepest first.
#include "base/bytes.h"
#include "payload/internal.h"
#include "payload/utf.h"

namespace {

struct Folder {
  HANDLE Handle;                 // INVALID_HANDLE_VALUE until made and opened
  DWORD PathOffset, PathLength;  // the UTF-8 path in the manifest
  FILETIME LastWrite;
  DWORD Attributes;
};

struct Install {
  Payload* Owner;
  const PayloadCallbacks* Progress;
  WCHAR* Full;      // the target's full path, in the `\\?\` form where Windows needs it
  WCHAR* Path;      // the staging folder's path, then room for one item's relative path
  DWORD Staging;    // units of the staging folder's path in Path
  DWORD PathUnits;  // units Path holds
  HANDLE StagingHandle;
  Folder* Folders;    // FolderCount of them
  DWORD FoldersMade;  // folders made, in manifest order
  DWORD FilesDone;    // files begun (the walk itself deletes a file that fails)
};

constexpr DWORD kFolderAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool IsSeparator(WCHAR c) { return c == '\\' || c == '/'; }

// The full path of `target` in *full (a new block): `\\?\` before a drive path, `\\?\UNC\` for a
// share, no trailing separator.
DWORD FullPath(LPCWSTR target, WCHAR** full) {
  const DWORD needed = GetFullPathNameW(target, 0, nullptr, nullptr);
  if (needed == 0) return GetLastError();
  WCHAR* plain = static_cast<WCHAR*>(MemAlloc(needed * sizeof(WCHAR)));
  if (plain == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const DWORD length = GetFullPathNameW(target, needed, plain, nullptr);
  if (length == 0 || length >= needed) {
    const DWORD error = length == 0 ? GetLastError() : ERROR_INVALID_NAME;
    MemFree(plain);
    return error;
  }
  const WCHAR kDrive[] = {'\\', '\\', '?', '\\', 0};
  const WCHAR kShare[] = {'\\', '\\', '?', '\\', 'U', 'N', 'C', 0};
  const WCHAR* prefix = nullptr;
  DWORD skip = 0;
  if (length >= 4 && plain[0] == '\\' && plain[1] == '\\' && (plain[2] == '?' || plain[2] == '.') &&
      plain[3] == '\\') {
    prefix = nullptr;
  } else if (length >= 3 && plain[1] == ':' && plain[2] == '\\') {
    prefix = kDrive;
  } else if (length >= 2 && plain[0] == '\\' && plain[1] == '\\') {
    prefix = kShare;
    skip = 1;  // "\\server" becomes "\\?\UNC\server"
  }
  DWORD prefix_units = 0;
  while (prefix != nullptr && prefix[prefix_units] != 0) ++prefix_units;
  WCHAR* out = static_cast<WCHAR*>(MemAlloc((prefix_units + length + 1) * sizeof(WCHAR)));
  if (out == nullptr) {
    MemFree(plain);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  BytesCopy(out, prefix != nullptr ? prefix : plain, prefix_units * sizeof(WCHAR));
  DWORD units = length - skip;
  BytesCopy(out + prefix_units, plain + skip, units * sizeof(WCHAR));
  units += prefix_units;
  while (units > 1 && IsSeparator(out[units - 1])) --units;
  out[units] = 0;
  MemFree(plain);
  *full = out;
  return 0;
}

// A folder this call made, opened as itself (never through a reparse point) and held: 0 with
// *handle; 5 ERROR_ACCESS_DENIED for anything but a plain folder; the system's error.
DWORD HoldFolder(LPCWSTR path, HANDLE* handle) {
  HANDLE folder = CreateFileW(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(folder, &information)) {
    const DWORD error = GetLastError();
    CloseHandle(folder);
    return error;
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(folder);
    return ERROR_ACCESS_DENIED;
  }
  *handle = folder;
  return 0;
}

// 0 when `full` names nothing (*exists FALSE) or an empty plain folder (*exists TRUE).
DWORD CheckTarget(LPCWSTR full, DWORD units, BOOL* exists) {
  *exists = FALSE;
  const DWORD attributes = GetFileAttributesW(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return ERROR_ALREADY_EXISTS;
  WCHAR* pattern = static_cast<WCHAR*>(MemAlloc((units + 3) * sizeof(WCHAR)));
  if (pattern == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  BytesCopy(pattern, full, units * sizeof(WCHAR));
  pattern[units] = '\\';
  pattern[units + 1] = '*';
  pattern[units + 2] = 0;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern, &found);
  MemFree(pattern);
  if (find == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = 0;
  for (;;) {
    const WCHAR* name = found.cFileName;
    const bool dots = name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
    if (!dots) {
      error = ERROR_DIR_NOT_EMPTY;
      break;
    }
    if (!FindNextFileW(find, &found)) {
      error = GetLastError();
      if (error == ERROR_NO_MORE_FILES) error = 0;
      break;
    }
  }
  FindClose(find);
  *exists = TRUE;
  return error;
}

// Makes the staging folder beside the target: the target's parent, then "~qmb" + 8 hex digits
// + ".tmp" (a short name, so that it fits wherever the target's own name fits).
DWORD MakeStaging(Install* install, DWORD full_units) {
  DWORD parent = full_units;
  while (parent > 0 && !IsSeparator(install->Full[parent - 1])) --parent;
  if (parent == 0) return ERROR_PATH_NOT_FOUND;
  const DWORD name_units = 16;  // "~qmb" + 8 + ".tmp"
  install->PathUnits = parent + name_units + 1 + install->Owner->PathUnits + 1;
  install->Path = static_cast<WCHAR*>(MemAlloc(install->PathUnits * sizeof(WCHAR)));
  if (install->Path == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  BytesCopy(install->Path, install->Full, parent * sizeof(WCHAR));
  DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ GetCurrentThreadId();
  for (DWORD attempt = 0; attempt < 100; ++attempt, seed = seed * 1103515245u + 12345u) {
    WCHAR* p = install->Path + parent;
    for (const char* s = "~qmb"; *s; ++s) *p++ = static_cast<WCHAR>(*s);
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(seed >> shift) & 0xF];
    for (const char* s = ".tmp"; *s; ++s) *p++ = static_cast<WCHAR>(*s);
    *p = 0;
    install->Staging = parent + name_units;
    if (CreateDirectoryW(install->Path, nullptr)) {
      const DWORD error = HoldFolder(install->Path, &install->StagingHandle);
      if (error != 0) RemoveDirectoryW(install->Path);
      return error;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
      return error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error;
    }
  }
  return ERROR_ALREADY_EXISTS;
}

// Path = the staging folder + `\` + the relative wide path `relative`.
LPCWSTR InStaging(Install* install, LPCWSTR relative) {
  WCHAR* p = install->Path + install->Staging;
  *p++ = '\\';
  const WCHAR* end = install->Path + install->PathUnits - 1;
  while (*relative != 0 && p < end) *p++ = *relative++;
  *p = 0;
  return install->Path;
}

// Path = the staging folder + `\` + a manifest path.
LPCWSTR InStagingUtf8(Install* install, const BYTE* utf8, DWORD length) {
  WCHAR* p = install->Path + install->Staging;
  *p++ = '\\';
  DWORD units = 0;
  const DWORD room = install->PathUnits - install->Staging - 1;
  if (PayloadUtf8ToUtf16(utf8, length, PAYLOAD_UTF_SLASHES, p, room, &units) != 0) *p = 0;
  return install->Path;
}

DWORD Visit(void* context, const PayloadItem* item, DWORD* action, LPCWSTR* target) {
  Install* install = static_cast<Install*>(context);
  const LPCWSTR path = InStaging(install, item->Path);
  if (item->Kind == PAYLOAD_ITEM_FOLDER) {
    if (!CreateDirectoryW(path, nullptr)) return GetLastError();
    Folder& folder = install->Folders[item->Index];
    install->FoldersMade = item->Index + 1;
    return HoldFolder(path, &folder.Handle);
  }
  install->FilesDone = item->Index + 1;  // this one too: its removal is harmless if it failed
  *action = PAYLOAD_WRITE_FILE;
  *target = path;
  return 0;
}

void Progress(void* context, DWORD consumed, DWORD total, const PayloadItem* item) {
  const PayloadCallbacks* progress = static_cast<Install*>(context)->Progress;
  if (progress != nullptr && progress->Progress != nullptr)
    progress->Progress(progress->Context, consumed, total, item);
}

void CloseFolders(Install* install) {
  for (DWORD i = 0; i < install->FoldersMade; ++i) {
    if (install->Folders[i].Handle != INVALID_HANDLE_VALUE) CloseHandle(install->Folders[i].Handle);
    install->Folders[i].Handle = INVALID_HANDLE_VALUE;
  }
  if (install->StagingHandle != INVALID_HANDLE_VALUE) CloseHandle(install->StagingHandle);
  install->StagingHandle = INVALID_HANDLE_VALUE;
}

// A removal is tried twice: a file or folder that a scanner holds for a moment stays otherwise.
void RemoveFile(LPCWSTR path) {
  SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
  if (!DeleteFileW(path)) DeleteFileW(path);
}

void RemoveFolder(LPCWSTR path) {
  SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
  if (!RemoveDirectoryW(path)) RemoveDirectoryW(path);
}

// Removes what this call made below the staging folder, and the staging folder.
void RollBack(Install* install) {
  CloseFolders(install);
  Payload* payload = install->Owner;
  if (payload->Info.HasManifest) {
    ManifestCursor cursor;
    ManifestItem record;
    ManifestFirst(&payload->Facts, &cursor);
    while (ManifestNext(payload->Manifest, &payload->Facts, &cursor, &record)) {
      if (record.Kind != MANIFEST_RECORD_FILE || record.Index >= install->FilesDone) continue;
      RemoveFile(InStagingUtf8(install, record.Path.Bytes, record.Path.Length));
    }
    for (DWORD i = install->FoldersMade; i-- > 0;) {
      const Folder& folder = install->Folders[i];
      const LPCWSTR path =
          InStagingUtf8(install, payload->Manifest + folder.PathOffset, folder.PathLength);
      RemoveFolder(path);
    }
  } else {
    // Without a manifest every file stands in the staging folder itself.
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(InStaging(install, QMB_W("*")), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
          RemoveFile(InStaging(install, found.cFileName));
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
  }
  install->Path[install->Staging] = 0;
  RemoveFolder(install->Path);
}

// The folders' times and attributes, once every file below them is written.
DWORD FinishFolders(Install* install) {
  Payload* payload = install->Owner;
  for (DWORD i = 0; i < install->FoldersMade; ++i) {
    const Folder& folder = install->Folders[i];
    if (!SetFileTime(folder.Handle, nullptr, nullptr, &folder.LastWrite)) return GetLastError();
  }
  CloseFolders(install);
  for (DWORD i = 0; i < install->FoldersMade; ++i) {
    const Folder& folder = install->Folders[i];
    const DWORD attributes = folder.Attributes & kFolderAttributes;
    if (attributes == 0 || attributes == FILE_ATTRIBUTE_ARCHIVE) continue;
    const LPCWSTR path =
        InStagingUtf8(install, payload->Manifest + folder.PathOffset, folder.PathLength);
    if (!SetFileAttributesW(path, attributes)) return GetLastError();
  }
  return 0;
}

DWORD Run(Install* install, LPCWSTR target) {
  Payload* payload = install->Owner;
  DWORD error = FullPath(target, &install->Full);
  if (error != 0) return error;
  DWORD full_units = 0;
  while (install->Full[full_units] != 0) ++full_units;
  BOOL exists = FALSE;
  error = CheckTarget(install->Full, full_units, &exists);
  if (error != 0) return error;

  const DWORD folders = payload->Info.HasManifest ? payload->Facts.FolderCount : 0;
  install->Folders = static_cast<Folder*>(MemAlloc((folders + 1) * sizeof(Folder)));
  if (install->Folders == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (payload->Info.HasManifest) {
    ManifestCursor cursor;
    ManifestItem record;
    ManifestFirst(&payload->Facts, &cursor);
    for (DWORD i = 0;
         i < folders && ManifestNext(payload->Manifest, &payload->Facts, &cursor, &record); ++i) {
      Folder& folder = install->Folders[i];
      folder.Handle = INVALID_HANDLE_VALUE;
      folder.PathOffset = static_cast<DWORD>(record.Path.Bytes - payload->Manifest);
      folder.PathLength = record.Path.Length;
      folder.LastWrite.dwLowDateTime = static_cast<DWORD>(record.LastWrite);
      folder.LastWrite.dwHighDateTime = static_cast<DWORD>(record.LastWrite >> 32);
      folder.Attributes = record.Attributes;
    }
  }

  error = MakeStaging(install, full_units);
  if (error != 0) return error;
  PayloadCallbacks callbacks = {install, Visit, nullptr, Progress};
  error = PayloadWalkAll(payload, &callbacks, true);
  if (error == 0) install->FilesDone = payload->Info.HasManifest ? payload->Facts.FileCount : ~0u;
  if (error == 0) error = FinishFolders(install);
  CloseFolders(install);
  if (error == 0 && exists && !RemoveDirectoryW(install->Full)) error = GetLastError();
  if (error == 0) {
    install->Path[install->Staging] = 0;
    if (!MoveFileExW(install->Path, install->Full, 0)) {
      error = GetLastError();
      if (exists) CreateDirectoryW(install->Full, nullptr);
    }
  }
  if (error != 0) RollBack(install);
  return error;
}

}  // namespace

DWORD PayloadInstall(Payload* payload, LPCWSTR target, const PayloadCallbacks* progress_only) {
  if (payload == nullptr || target == nullptr) return ERROR_INVALID_PARAMETER;
  if (payload->Walked) return ERROR_INVALID_FUNCTION;
  Install install;
  BytesFill(&install, 0, sizeof install);
  install.Owner = payload;
  install.Progress = progress_only;
  install.StagingHandle = INVALID_HANDLE_VALUE;
  const DWORD error = Run(&install, target);
  MemFree(install.Full);
  MemFree(install.Path);
  MemFree(install.Folders);
  return error;
}
