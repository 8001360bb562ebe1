// The payload library for engines: reads the payload container of the setup executable that
// started the engine. Open finds the `.qmbarch` section and reads the manifest (the container's
// first entry); one walk then decodes the solid stream once, front to back, handing every folder
// and file to the caller's callbacks, or checking every digest (Verify), or extracting everything
// into a folder through a staging folder that is committed only when all of it is sound
// (Install). No C runtime, kernel32 only; built for Windows and, over platform/, on the host.
//
// Calling sequence: PayloadOpen or PayloadOpenFromCommandLine; PayloadGetInfo any number of times;
// at most one of PayloadWalk, PayloadVerify, PayloadInstall (the stream is read once);
// PayloadClose. One thread makes these calls; PayloadCancel may come from any thread at any time
// before Close. The callbacks are always called on that thread. Files written or checked go
// through a thread of the library's own (made at the first such file, ended by PayloadClose),
// which hashes and writes while the calling thread decodes; when the system gives none, the
// calling thread does it all. Memory: the decoder's dictionary, the manifest (and a scratch block
// of about its size while it is checked) and about 1.2 MiB of buffers.
//
// Results are Win32 error numbers: 0 for success; 13 ERROR_INVALID_DATA for a damaged payload (a
// decode that fails, a digest that differs, a manifest that is damaged or disagrees with the
// entries that follow it); 1223 ERROR_CANCELLED; 123 ERROR_INVALID_NAME; 1630
// ERROR_UNSUPPORTED_TYPE for a manifest of a newer version; 8 ERROR_NOT_ENOUGH_MEMORY; 87
// ERROR_INVALID_PARAMETER for a null argument; the error of a failing system call otherwise.
//
// A setup without a manifest (a payload container whose first entry is not the manifest) still
// opens: its files are named "<id as 16 hex digits>.bin", carry the times and attributes of their
// entry headers, and have no digest (HasDigest FALSE); it has no folders and no texts.
#pragma once
#include "base/base.h"
#include "payload/name.h"
#include "payload/sha256.h"

struct Payload;  // opaque; one per open setup file

constexpr DWORD PAYLOAD_ITEM_FOLDER = 1;
constexpr DWORD PAYLOAD_ITEM_FILE = 2;
constexpr DWORD PAYLOAD_RUN_NO_WAIT = 0x00000001;  // RunFlags: start the program, do not wait

// What the manifest says of the package. Every string is terminated, "" when absent, and owned
// by the payload until PayloadClose.
struct PayloadInfo {
  BYTE PackageId[16];  // the container header's (equal to the manifest's)
  BOOL HasManifest;    // FALSE: names are "<id>.bin", no digests
  DWORD FileCount, FolderCount;
  ULONGLONG DataBytes;    // sum of file sizes (without a manifest: known only after a walk; 0)
  DWORD ContainerLength;  // the container header's: the `total` of every progress report
  LPCWSTR ProductName, ProductVersion, InstallDir;  // InstallDir may hold %VARIABLES%
  LPCWSTR RunProgram, RunArguments;                 // RunProgram relative, with `\`
  DWORD RunFlags;                                   // PAYLOAD_RUN_NO_WAIT
};

// One folder or file, handed to the walk's callbacks; valid during the callback only.
struct PayloadItem {
  DWORD Kind;               // PAYLOAD_ITEM_FOLDER or PAYLOAD_ITEM_FILE
  DWORD Index;              // 0-based among the files (or among the folders)
  ULONGLONG EntryId, Size;  // 0 for a folder
  DWORD Attributes;
  FILETIME LastWrite;
  BYTE Sha256[32];
  BOOL HasDigest;  // FALSE for a folder and for every file of a setup without a manifest
  LPCWSTR Path;    // relative, `\` between components, checked by PayloadCheckName
};

enum PayloadAction { PAYLOAD_SKIP, PAYLOAD_WRITE_FILE, PAYLOAD_SINK, PAYLOAD_STOP };

// The caller's callbacks; any may be null. The walk hands every folder (all of them first, in the
// manifest's order: a parent before its children) and then every file to Visit.
struct PayloadWalk {
  void* Context;
  // Decides for one item: stores a PayloadAction in *action (PAYLOAD_SKIP when Visit is null or
  // leaves it). For a folder only PAYLOAD_STOP means anything; the other actions pass on. For a
  // file: PAYLOAD_SKIP decodes its bytes and drops them unchecked; PAYLOAD_WRITE_FILE writes
  // them to *target, a full path that the library creates (it must not exist: CREATE_NEW),
  // writes, checks against the digest once the last byte is decoded, gives the item's time and
  // attributes, and deletes on any failure, so that a file with a wrong digest never stays;
  // PAYLOAD_SINK hands them to Sink chunk by chunk and checks the digest after the last one
  // (the sink has then seen the bytes: a non-zero result tells it to drop them); PAYLOAD_STOP
  // ends the walk at once with 0. A non-zero result ends the walk with that result.
  DWORD (*Visit)(void* context, const PayloadItem* item, DWORD* action, LPCWSTR* target);
  // Takes the next `size` bytes (at most 65536) of the file being sunk; non-zero ends the walk.
  DWORD (*Sink)(void* context, const PayloadItem* item, const BYTE* bytes, DWORD size);
  // After each decoded chunk: `consumed` compressed bytes of `total` (ContainerLength) read, in
  // the item `item` (null between items). `consumed` never decreases and never exceeds `total`.
  void (*Progress)(void* context, DWORD consumed, DWORD total, const PayloadItem* item);
};
// The struct's other name: after the function PayloadWalk below, plain `PayloadWalk` names the
// function (C++ lets a function hide a struct of its name; `struct PayloadWalk` still works).
typedef struct PayloadWalk PayloadCallbacks;

// Opens the setup executable at `setup_path`: finds its first `.qmbarch` section within the first
// 4096 bytes, opens the container there, reads its first entry and, when that is the manifest,
// reads and checks the manifest whole (and that its package id is the container header's).
// Results: 0 with *payload set; 87 for a null argument; the error of CreateFileW or ReadFile;
// 193 ERROR_BAD_EXE_FORMAT for a file that is not a PE image or has no such section; the
// results of the container's opening (38 ERROR_HANDLE_EOF for a cut container, 13 for a bad
// header, 6001, 1114, 8: see container/reader.h ReaderOpen); 13 for a damaged first entry or
// manifest, or one over 64 MiB; 123 or 1630 for a manifest that names a bad path or is newer; 8.
// On failure *payload is null and nothing stays open or allocated.
DWORD PayloadOpen(LPCWSTR setup_path, Payload** payload);

// PayloadOpen on the path of the last `/d:"..."` argument of `command_line` (the one the
// launcher appends to every engine's command line; `/d:` in any case, after a blank or at the
// start, the path running to the next `"`). Results: those of PayloadOpen; 87 also when there is
// no such argument or its closing quote is missing, or the path is empty.
DWORD PayloadOpenFromCommandLine(LPCWSTR command_line, Payload** payload);

// Points *info at the payload's facts (valid until PayloadClose). Results: 0; 87 for a null
// argument.
DWORD PayloadGetInfo(Payload* payload, const PayloadInfo** info);

// The one pass over the payload, with the caller's callbacks (see PayloadWalk above). After the
// last file the stream must end (the end marker) with no further entry. Each file's entry must
// carry the manifest's id and size for that file. Cancel (PayloadCancel, from a callback or
// another thread) ends the walk with 1223 before the next chunk of at most 64 KiB. Results: 0
// (every item visited, or PAYLOAD_STOP); 87 for a null argument; 1 ERROR_INVALID_FUNCTION when
// the payload was already walked (by any of Walk, Verify, Install); 13 for a damaged payload or
// a digest that differs (of a file written or sunk); 1223; a callback's non-zero result; the
// error of CreateFileW, WriteFile (39 ERROR_HANDLE_DISK_FULL when it writes nothing),
// SetFileTime or SetFileAttributesW for a file written; 8. A failure leaves no file that this
// walk created (each file written is deleted on its failure), the folders and files it completed
// before stay (they are the caller's), and the payload fit only for PayloadClose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
DWORD PayloadWalk(Payload* payload, const PayloadCallbacks* walk);
#pragma GCC diagnostic pop

// Decodes the whole payload and checks every file's digest; writes nothing. Results: those of
// PayloadWalk, without the callbacks' own.
DWORD PayloadVerify(Payload* payload);

// Extracts the whole payload into the folder `target`, which must not exist or be an empty
// folder (its parent must exist). Everything is written into a new staging folder beside it
// (same parent, so same volume), every folder created and entered without following a link (a
// reparse point where one is to be made, or met, is refused) and held open while the files are
// written below it, every file checked against its digest as it is written; then the folders get
// their times and attributes and the staging folder is renamed to `target` (an empty target
// folder is removed first and made again should the rename fail). Paths of any length work: the
// library uses the `\\?\` form of the full path. `progress_only`, when not null, gives Progress
// (its Visit and Sink are not called). Results: 0; 87 for a null payload or target; 1; 183
// ERROR_ALREADY_EXISTS when `target` is a file or a link; 145 ERROR_DIR_NOT_EMPTY when it is a
// folder that holds anything; 3 ERROR_PATH_NOT_FOUND when its parent is missing; 5
// ERROR_ACCESS_DENIED for a reparse point met where a folder is made; the results of
// PayloadWalk; the error of GetFullPathNameW, CreateDirectoryW, RemoveDirectoryW, MoveFileExW.
// On any failure, a digest that differs or a cancel, nothing of the package is left: the staging
// folder and all below it are removed and `target` is as it was.
DWORD PayloadInstall(Payload* payload, LPCWSTR target, const PayloadCallbacks* progress_only);

// Asks the walk in progress (or the next one) to end with 1223 before its next chunk. Any thread;
// never blocks. A null payload is ignored.
void PayloadCancel(Payload* payload);

// Closes the file and frees everything the payload holds. Results: 0; 87 for a null payload.
DWORD PayloadClose(Payload* payload);
