// The manifest reader: checks the bytes of a manifest (the layout of container/format.h,
// docs/manifest-format.md) and hands out what they say. Pure: it reads the bytes it is given and
// a scratch block the caller provides, and makes no system call; it neither allocates nor frees.
// Every string it hands out points into the caller's manifest bytes, which must stay unchanged
// for as long as the strings are used.
//
// Calling sequence: ManifestScratchSize (reads the header and the PACKAGE record's counts), a
// block of that many bytes from the caller, ManifestParse (one pass over every record, the END
// digest checked before anything is handed out), then ManifestFirst / ManifestNext over the
// folders and files of the checked manifest, as often as the caller likes.
#pragma once
#include "base/base.h"
#include "container/format.h"

// A UTF-8 text of the manifest: Length bytes at Bytes, no terminator; Length 0 when absent.
struct ManifestString {
  const BYTE* Bytes;
  DWORD Length;
};

// What a checked manifest says as a whole.
struct ManifestInfo {
  BYTE PackageId[16];
  DWORD FileCount, FolderCount;
  ULONGLONG DataBytes;  // the sum of the file sizes
  ManifestString ProductName, ProductVersion, InstallDir;
  BOOL HasRun;
  DWORD RunFlags;                           // MANIFEST_RUN_NO_WAIT
  ManifestString RunProgram, RunArguments;  // the program's path with '/' as in the manifest
  DWORD LongestPath;  // bytes of the longest path among the folders and files (0 when none)
  DWORD Items;        // offset of the first record after the TEXT and RUN records
  DWORD End;          // offset of the END record
};

// One FOLDER or FILE record.
struct ManifestItem {
  DWORD Kind;               // MANIFEST_RECORD_FOLDER or MANIFEST_RECORD_FILE
  DWORD Index;              // 0-based among the folders, or among the files
  ULONGLONG EntryId, Size;  // 0 for a folder
  DWORD Attributes;
  ULONGLONG LastWrite;  // FILETIME
  const BYTE* Sha256;   // 32 bytes in the manifest; null for a folder
  ManifestString Path;  // UTF-8, '/' between components, checked by PayloadCheckName
};

// The position of a walk over the folders and files of a checked manifest.
struct ManifestCursor {
  DWORD Offset;  // of the next record to look at
  DWORD Folders, Files;
};

// The bytes of scratch that ManifestParse needs for the manifest of `size` bytes at `bytes`
// (linear in the counts of the PACKAGE record, which it bounds by `size` first; never more than
// `size` plus 32 KiB). Reads only the header and the first record. Results:
//   0     *scratch_size set;
//   13    ERROR_INVALID_DATA: not a manifest (too short, wrong magic, TotalSize not `size` or over
//         MANIFEST_MAX_SIZE, a version of 0, too few or too many records for its size, a first
//         record that is not a PACKAGE of at least 32 bytes, counts that cannot fit);
//   1630  ERROR_UNSUPPORTED_TYPE: a version greater than MANIFEST_VERSION;
//   87    ERROR_INVALID_PARAMETER: null `bytes` or `scratch_size`.
// *scratch_size is left unchanged on failure.
DWORD ManifestScratchSize(const BYTE* bytes, DWORD size, DWORD* scratch_size);

// Checks the whole manifest in one pass and fills *info. `scratch` is a block of at least the
// size ManifestScratchSize gave (its content on entry does not matter; it is left with no meaning).
// The END digest is compared before any result but the framing ones; a damaged manifest gives
// 13 even when its damage looks like a newer record or a bad name. Results:
//   0     the manifest is sound: *info is filled;
//   13    ERROR_INVALID_DATA: any result 13 of ManifestScratchSize; a record that runs past the
//         end or past RecordCount; records out of order (PACKAGE first, TEXT, RUN, FOLDER, FILE,
//         END last and last of the bytes), a second PACKAGE, RUN or END, a TEXT key given twice;
//         a body shorter than its fixed fields; a text over MANIFEST_MAX_TEXT bytes, arguments
//         over MANIFEST_MAX_ARGUMENTS bytes, or either not UTF-8 or with a NUL inside; more or
//         fewer FOLDER or FILE records than the PACKAGE counts, file sizes that do not add up
//         to DataBytes; a folder or file whose parent folder has not come before it; the END
//         digest that differs; `scratch_size` below what ManifestScratchSize gives;
//   123   ERROR_INVALID_NAME: a path (or the RUN program) that PayloadCheckName refuses, that is
//         empty or over MANIFEST_MAX_PATH bytes, or two paths with the same PayloadNameKey;
//   1630  ERROR_UNSUPPORTED_TYPE: a version greater than MANIFEST_VERSION; a record of a type
//         this reader does not know without MANIFEST_RECORD_OPTIONAL;
//   87    ERROR_INVALID_PARAMETER: a null pointer.
// On failure *info is left unchanged.
DWORD ManifestParse(const BYTE* bytes, DWORD size, void* scratch, DWORD scratch_size,
                    ManifestInfo* info);

// Walks the folders, then the files, of a manifest that ManifestParse accepted (the same bytes
// and the info it filled). ManifestFirst starts the walk; ManifestNext fills *item with the next
// folder or file and returns TRUE, or returns FALSE after the last file.
void ManifestFirst(const ManifestInfo* info, ManifestCursor* cursor);
BOOL ManifestNext(const BYTE* bytes, const ManifestInfo* info, ManifestCursor* cursor,
                  ManifestItem* item);
