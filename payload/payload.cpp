// The payload library's open, info and walk: the setup file's section, the container reader, the
// manifest read at open, and the one pass over the entries with its callbacks, digests, progress
// and cancel. Install (payload/install.cpp) is a walk with callbacks of its own.
//
// Map: reading the stream (the counting pull, exact reads, entry headers) · open and close · the
// walk (items from the manifest or from the entry headers, one file's bytes) · verify.
#include "payload/payload.h"

#include "base/bytes.h"
#include "container/format.h"
#include "container/reader.h"
#include "container/section.h"
#include "payload/internal.h"
#include "payload/manifest.h"
#include "payload/utf.h"

namespace {

// ---- reading the stream ------------------------------------------------------------------------

// The pull of the payload's decoder: the reader's own input block, counted, with the refill's
// error kept (the decoder reports only that the pull failed).
DWORD CountingPull(DecoderSource* source, const BYTE** block, DWORD* size) {
  Payload* payload = reinterpret_cast<PayloadSource*>(source)->Owner;
  FileBuffer* input = &source->Reader->InputBuffer;
  if (input->Cursor == input->End) {
    const DWORD error = InputFill(input);
    if (error != 0) {
      payload->PullError = error;
      return error;
    }
  }
  *block = input->Cursor;
  *size = static_cast<DWORD>(input->End - input->Cursor);
  input->Cursor = input->End;
  payload->Pulled += *size;
  return 0;
}

// A decode failure as the library reports it: a stream that ends early or decodes to nonsense is a
// damaged payload; a failing read keeps its own error.
DWORD DecodeError(Payload* payload, DWORD error) {
  if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_INVALID_DATA) return error;
  const DWORD pulled = payload->PullError;
  if (pulled != 0 && pulled != ERROR_HANDLE_EOF) return pulled;
  return ERROR_INVALID_DATA;
}

// Decodes up to `count` bytes; *produced below `count` means the end marker came.
DWORD DecodeSome(Payload* payload, BYTE* destination, DWORD count, DWORD* produced) {
  const DWORD error =
      DecoderRead(payload->Reader->Decoder, &payload->Source.Base, destination, count, produced);
  return error == 0 ? 0 : DecodeError(payload, error);
}

// Decodes exactly `count` bytes: the end marker before them is a damaged payload.
DWORD DecodeExactly(Payload* payload, BYTE* destination, DWORD count) {
  DWORD produced = 0;
  const DWORD error = DecodeSome(payload, destination, count, &produced);
  if (error != 0) return error;
  return produced == count ? 0 : ERROR_INVALID_DATA;
}

// The next entry header: 0 and *at_end FALSE with `header` filled; 0 and *at_end TRUE when the
// end marker stands in the place of a header; 13 for a header cut short or of a wrong magic.
DWORD NextHeader(Payload* payload, EntryHeader* header, BOOL* at_end) {
  DWORD produced = 0;
  const DWORD error =
      DecodeSome(payload, reinterpret_cast<BYTE*>(header), ENTRY_HEADER_SIZE, &produced);
  if (error != 0) return error;
  *at_end = produced == 0;
  if (produced == 0) return 0;
  if (produced != ENTRY_HEADER_SIZE || ReadLe32(header->Magic) != ENTRY_MAGIC)
    return ERROR_INVALID_DATA;
  return 0;
}

// ---- open --------------------------------------------------------------------------------------

// A manifest text as a new terminated wide string in *out (`flags` of PayloadUtf8ToUtf16).
DWORD WideText(const ManifestString& text, DWORD flags, WCHAR** out) {
  DWORD units = 0;
  DWORD error = PayloadUtf8ToUtf16(text.Bytes, text.Length, flags, nullptr, 0, &units);
  if (error != 0) return error;
  *out = static_cast<WCHAR*>(MemAlloc((units + 1) * sizeof(WCHAR)));
  if (*out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  return PayloadUtf8ToUtf16(text.Bytes, text.Length, flags, *out, units + 1, &units);
}

// Reads the manifest whose entry header was just read, checks it and fills the info from it.
DWORD ReadManifest(Payload* payload, const EntryHeader& header) {
  const ULONGLONG size = ReadLe64(header.DataSize);
  if (size > MANIFEST_MAX_SIZE || size < MANIFEST_HEADER_SIZE) return ERROR_INVALID_DATA;
  payload->ManifestSize = static_cast<DWORD>(size);
  payload->Manifest = static_cast<BYTE*>(MemAlloc(payload->ManifestSize));
  if (payload->Manifest == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD error = DecodeExactly(payload, payload->Manifest, payload->ManifestSize);
  if (error != 0) return error;
  DWORD scratch_size = 0;
  error = ManifestScratchSize(payload->Manifest, payload->ManifestSize, &scratch_size);
  if (error != 0) return error;
  void* scratch = MemAlloc(scratch_size);
  if (scratch == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  error = ManifestParse(payload->Manifest, payload->ManifestSize, scratch, scratch_size,
                        &payload->Facts);
  MemFree(scratch);
  if (error != 0) return error;
  const ManifestInfo& facts = payload->Facts;
  if (BytesCompare(facts.PackageId, payload->Reader->Header.PackageId, 16) != 0)
    return ERROR_INVALID_DATA;
  PayloadInfo& info = payload->Info;
  info.HasManifest = TRUE;
  info.FileCount = facts.FileCount;
  info.FolderCount = facts.FolderCount;
  info.DataBytes = facts.DataBytes;
  info.RunFlags = facts.HasRun ? facts.RunFlags : 0;
  const ManifestString* texts[kTextCount] = {&facts.ProductName, &facts.ProductVersion,
                                             &facts.InstallDir, &facts.RunProgram,
                                             &facts.RunArguments};
  for (DWORD i = 0; i < kTextCount; ++i) {
    error = WideText(*texts[i], i == kRunProgramText ? PAYLOAD_UTF_SLASHES : 0, &payload->Texts[i]);
    if (error != 0) return error;
  }
  // The path buffer of the walk: the longest path, or an id name.
  const DWORD units = facts.LongestPath > 32 ? facts.LongestPath : 32;
  payload->PathUnits = units + 1;
  return 0;
}

DWORD OpenInto(Payload* payload, LPCWSTR path) {
  DWORD offset = 0;
  DWORD error = FindFileSection(path, ARCH_SECTION_NAME, &offset);
  if (error != 0) return error;
  payload->Reader = ReaderCreate();
  if (payload->Reader == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  error = ReaderOpen(payload->Reader, path, offset);
  if (error != 0) return error;
  payload->Source.Base.Pull = CountingPull;
  payload->Source.Base.Reader = payload->Reader;
  payload->Source.Owner = payload;
  PayloadInfo& info = payload->Info;
  BytesCopy(info.PackageId, payload->Reader->Header.PackageId, 16);
  info.ContainerLength = ReadLe32(payload->Reader->Header.ContainerLength);
  payload->PathUnits = 33;
  error = NextHeader(payload, &payload->Pending, &payload->AtEnd);
  if (error != 0) return error;
  if (!payload->AtEnd && ReadLe32(payload->Pending.EntryId) == MANIFEST_ENTRY_ID_LOW &&
      ReadLe32(payload->Pending.EntryId + 4) == MANIFEST_ENTRY_ID_HIGH) {
    error = ReadManifest(payload, payload->Pending);
    if (error != 0) return error;
    payload->HasPending = FALSE;
  } else {
    payload->HasPending = !payload->AtEnd;
  }
  payload->Chunk = static_cast<BYTE*>(MemAlloc(READER_BUFFER_SIZE));
  payload->Path = static_cast<WCHAR*>(MemAlloc(payload->PathUnits * sizeof(WCHAR)));
  if (payload->Chunk == nullptr || payload->Path == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  return 0;
}

void DestroyWriter(PayloadWriter* w);

void Release(Payload* payload) {
  DestroyWriter(payload->Writer);
  if (payload->Reader != nullptr) ReaderDestroy(payload->Reader);
  for (WCHAR* text : payload->Texts) MemFree(text);
  MemFree(payload->Manifest);
  MemFree(payload->Chunk);
  MemFree(payload->Path);
  MemFree(payload);
}

// ---- the walk ----------------------------------------------------------------------------------

bool Cancelled(Payload* payload) {
  return __atomic_load_n(&payload->Cancel, __ATOMIC_ACQUIRE) != 0;
}

void Report(Payload* payload, const PayloadCallbacks* walk, const PayloadItem* item) {
  if (walk == nullptr || walk->Progress == nullptr) return;
  const DWORD total = payload->Info.ContainerLength;
  const DWORD held = payload->Reader->Decoder ? payload->Reader->Decoder->Stream.avail_in : 0;
  DWORD consumed = CONTAINER_STREAM_OFFSET + (payload->Pulled - held);
  if (consumed > total) consumed = total;
  if (consumed < payload->Reported) consumed = payload->Reported;
  payload->Reported = consumed;
  walk->Progress(walk->Context, consumed, total, item);
}

char HexDigit(DWORD v) { return "0123456789ABCDEF"[v & 0xF]; }

// The item of a payload file from its entry header alone (a setup without a manifest).
void ItemFromHeader(Payload* payload, const EntryHeader& header, DWORD index, PayloadItem* item) {
  BytesFill(item, 0, sizeof *item);
  item->Kind = PAYLOAD_ITEM_FILE;
  item->Index = index;
  item->EntryId = ReadLe64(header.EntryId);
  item->Size = ReadLe64(header.DataSize);
  item->Attributes = ReadLe32(header.Attributes);
  item->LastWrite.dwLowDateTime = ReadLe32(header.LastWriteTime);
  item->LastWrite.dwHighDateTime = ReadLe32(header.LastWriteTime + 4);
  WCHAR* p = payload->Path;
  for (int shift = 60; shift >= 0; shift -= 4)
    *p++ = HexDigit(static_cast<DWORD>(item->EntryId >> shift));
  for (const char* s = ".bin"; *s; ++s) *p++ = static_cast<WCHAR>(*s);
  *p = 0;
  item->Path = payload->Path;
}

// The item of a manifest record; its path in the payload's path buffer.
DWORD ItemFromManifest(Payload* payload, const ManifestItem& record, PayloadItem* item) {
  BytesFill(item, 0, sizeof *item);
  item->Kind = record.Kind == MANIFEST_RECORD_FOLDER ? PAYLOAD_ITEM_FOLDER : PAYLOAD_ITEM_FILE;
  item->Index = record.Index;
  item->EntryId = record.EntryId;
  item->Size = record.Size;
  item->Attributes = record.Attributes;
  item->LastWrite.dwLowDateTime = static_cast<DWORD>(record.LastWrite);
  item->LastWrite.dwHighDateTime = static_cast<DWORD>(record.LastWrite >> 32);
  if (record.Sha256 != nullptr) {
    BytesCopy(item->Sha256, record.Sha256, 32);
    item->HasDigest = TRUE;
  }
  DWORD units = 0;
  const DWORD error = PayloadUtf8ToUtf16(record.Path.Bytes, record.Path.Length, PAYLOAD_UTF_SLASHES,
                                         payload->Path, payload->PathUnits, &units);
  item->Path = payload->Path;
  return error == 0 ? 0 : ERROR_INVALID_DATA;
}

// The attributes a written file may carry; anything else (a folder bit, a reparse bit) is not
// the payload's to set.
constexpr DWORD kFileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Writes all of `size` bytes to `file`.
DWORD WriteAll(HANDLE file, const BYTE* bytes, DWORD size) {
  while (size != 0) {
    DWORD written = 0;
    if (!WriteFile(file, bytes, size, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_HANDLE_DISK_FULL;
    bytes += written;
    size -= written;
  }
  return 0;
}

// ---- the writer thread ------------------------------------------------------------------------

constexpr DWORD kEndOfFile = 0xFFFFFFFEu;  // a slot's mark: the file in hand is complete
constexpr DWORD kQuit = 0xFFFFFFFFu;       // a slot's mark: the writer ends

DWORD WINAPI WriterMain(LPVOID parameter) {
  PayloadWriter* w = static_cast<PayloadWriter*>(parameter);
  for (;;) {
    WaitForSingleObject(w->Filled, INFINITE);
    const DWORD slot = w->Tail;
    w->Tail = (w->Tail + 1) % kWriterSlots;
    const DWORD size = w->Sizes[slot];
    if (size == kQuit) return 0;
    if (size == kEndOfFile) {
      ReleaseSemaphore(w->Free, 1, nullptr);
      ReleaseSemaphore(w->Done, 1, nullptr);
      continue;
    }
    if (__atomic_load_n(&w->Error, __ATOMIC_ACQUIRE) == 0) {
      if (w->Check) PayloadSha256Update(&w->Sha, w->Slots[slot], size);
      if (w->Out != INVALID_HANDLE_VALUE) {
        const DWORD error = WriteAll(w->Out, w->Slots[slot], size);
        if (error != 0) __atomic_store_n(&w->Error, error, __ATOMIC_RELEASE);
      }
    }
    ReleaseSemaphore(w->Free, 1, nullptr);
  }
}

// Hands a slot to the writer with `size` (bytes, or a mark).
void HandOver(PayloadWriter* w, DWORD slot, DWORD size) {
  w->Sizes[slot] = size;
  ReleaseSemaphore(w->Filled, 1, nullptr);
}

// The next free slot for the decoder (waits while the writer is behind).
DWORD TakeSlot(PayloadWriter* w) {
  WaitForSingleObject(w->Free, INFINITE);
  const DWORD slot = w->Head;
  w->Head = (w->Head + 1) % kWriterSlots;
  return slot;
}

void DestroyWriter(PayloadWriter* w) {
  if (w == nullptr) return;
  if (w->Thread != nullptr) {
    HandOver(w, TakeSlot(w), kQuit);
    WaitForSingleObject(w->Thread, INFINITE);
    CloseHandle(w->Thread);
  }
  if (w->Free != nullptr) CloseHandle(w->Free);
  if (w->Filled != nullptr) CloseHandle(w->Filled);
  if (w->Done != nullptr) CloseHandle(w->Done);
  for (BYTE* slot : w->Slots) MemFree(slot);
  MemFree(w);
}

// The payload's writer, made on first use; null when the system gives no thread (or no memory
// for the slots): the walk then does the work itself.
PayloadWriter* Writer(Payload* payload) {
  if (payload->WriterTried) return payload->Writer;
  payload->WriterTried = TRUE;
  PayloadWriter* w = static_cast<PayloadWriter*>(MemAlloc(sizeof(PayloadWriter)));
  if (w == nullptr) return nullptr;
  bool ok = true;
  for (BYTE*& slot : w->Slots) {
    slot = static_cast<BYTE*>(MemAlloc(kWriterSlotSize));
    ok = ok && slot != nullptr;
  }
  if (ok) {
    w->Free = CreateSemaphoreW(nullptr, kWriterSlots, kWriterSlots, nullptr);
    w->Filled = CreateSemaphoreW(nullptr, 0, kWriterSlots, nullptr);
    w->Done = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    ok = w->Free != nullptr && w->Filled != nullptr && w->Done != nullptr;
  }
  if (ok) {
    w->Thread = CreateThread(nullptr, 0, WriterMain, w, 0, nullptr);
    ok = w->Thread != nullptr;
  }
  if (!ok) {
    DestroyWriter(w);
    return nullptr;
  }
  payload->Writer = w;
  return w;
}

// FileBytes through the writer: the walk's thread decodes into the slots, the writer hashes and
// writes them. Every slot taken is handed over and the end of the file waited for, so the writer
// holds nothing of this file whatever the result.
DWORD FileBytesThroughWriter(Payload* payload, PayloadWriter* w, const PayloadCallbacks* walk,
                             const PayloadItem* item, HANDLE out, bool check) {
  w->Out = out;
  w->Check = check;
  w->Error = 0;
  PayloadSha256Init(&w->Sha);
  DWORD error = 0;
  ULONGLONG left = item->Size;
  while (left != 0 && error == 0) {
    error = __atomic_load_n(&w->Error, __ATOMIC_ACQUIRE);
    if (error != 0) break;
    // A slot is filled chunk by chunk: the cancel and the progress keep their chunk's pace.
    const DWORD slot = TakeSlot(w);
    DWORD filled = 0;
    while (left != 0 && filled < kWriterSlotSize) {
      if (Cancelled(payload)) {
        error = ERROR_CANCELLED;
        break;
      }
      const DWORD count = left < READER_BUFFER_SIZE ? static_cast<DWORD>(left) : READER_BUFFER_SIZE;
      error = DecodeExactly(payload, w->Slots[slot] + filled, count);
      if (error != 0) break;
      filled += count;
      left -= count;
      Report(payload, walk, item);
    }
    HandOver(w, slot, error == 0 ? filled : 0);
  }
  HandOver(w, TakeSlot(w), kEndOfFile);
  WaitForSingleObject(w->Done, INFINITE);
  if (error == 0) error = __atomic_load_n(&w->Error, __ATOMIC_ACQUIRE);
  if (error != 0 || !check) return error;
  BYTE digest[PAYLOAD_SHA256_SIZE];
  PayloadSha256Final(&w->Sha, digest);
  return BytesCompare(digest, item->Sha256, PAYLOAD_SHA256_SIZE) == 0 ? 0 : ERROR_INVALID_DATA;
}

// The bytes of one file: decoded chunk by chunk, hashed when its digest is to be checked, and
// written, sunk or dropped.
DWORD FileBytes(Payload* payload, const PayloadCallbacks* walk, const PayloadItem* item,
                DWORD action, HANDLE out, bool check) {
  // Written or checked files of more than one chunk go through the writer thread; a sink's bytes
  // go to the caller's callback on the walk's thread.
  if (action != PAYLOAD_SINK && (check || action == PAYLOAD_WRITE_FILE) &&
      item->Size > READER_BUFFER_SIZE) {
    if (PayloadWriter* w = Writer(payload))
      return FileBytesThroughWriter(
          payload, w, walk, item, action == PAYLOAD_WRITE_FILE ? out : INVALID_HANDLE_VALUE, check);
  }
  PayloadSha256 sha;
  PayloadSha256Init(&sha);
  ULONGLONG left = item->Size;
  while (left != 0) {
    if (Cancelled(payload)) return ERROR_CANCELLED;
    const DWORD count = left < READER_BUFFER_SIZE ? static_cast<DWORD>(left) : READER_BUFFER_SIZE;
    DWORD error = DecodeExactly(payload, payload->Chunk, count);
    if (error != 0) return error;
    left -= count;
    if (check) PayloadSha256Update(&sha, payload->Chunk, count);
    if (action == PAYLOAD_WRITE_FILE) {
      error = WriteAll(out, payload->Chunk, count);
    } else if (action == PAYLOAD_SINK && walk->Sink != nullptr) {
      error = walk->Sink(walk->Context, item, payload->Chunk, count);
    }
    if (error != 0) return error;
    Report(payload, walk, item);
  }
  if (!check) return 0;
  BYTE digest[PAYLOAD_SHA256_SIZE];
  PayloadSha256Final(&sha, digest);
  return BytesCompare(digest, item->Sha256, PAYLOAD_SHA256_SIZE) == 0 ? 0 : ERROR_INVALID_DATA;
}

// One file written to `target`: created new, filled, checked, given its time and attributes;
// deleted again on any failure.
DWORD WriteFileItem(Payload* payload, const PayloadCallbacks* walk, const PayloadItem* item,
                    LPCWSTR target, bool check) {
  if (target == nullptr) return ERROR_INVALID_PARAMETER;
  HANDLE out =
      CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = FileBytes(payload, walk, item, PAYLOAD_WRITE_FILE, out, check);
  if (error == 0 && !SetFileTime(out, nullptr, nullptr, &item->LastWrite)) error = GetLastError();
  CloseHandle(out);
  const DWORD attributes = item->Attributes & kFileAttributes;
  if (error == 0 && attributes != 0 && attributes != FILE_ATTRIBUTE_ARCHIVE &&
      !SetFileAttributesW(target, attributes))
    error = GetLastError();
  if (error != 0) DeleteFileW(target);
  return error;
}

// One file: its entry header checked against the manifest, Visit asked, its bytes handled.
DWORD WalkFile(Payload* payload, const PayloadCallbacks* walk, PayloadItem* item, bool verify,
               bool* stop) {
  DWORD action = PAYLOAD_SKIP;
  LPCWSTR target = nullptr;
  if (walk != nullptr && walk->Visit != nullptr) {
    const DWORD error = walk->Visit(walk->Context, item, &action, &target);
    if (error != 0) return error;
  }
  if (Cancelled(payload)) return ERROR_CANCELLED;
  if (action == PAYLOAD_STOP) {
    *stop = true;
    return 0;
  }
  const bool check = item->HasDigest && (verify || action != PAYLOAD_SKIP);
  if (action == PAYLOAD_WRITE_FILE) return WriteFileItem(payload, walk, item, target, check);
  return FileBytes(payload, walk, item, action == PAYLOAD_SINK ? PAYLOAD_SINK : PAYLOAD_SKIP,
                   INVALID_HANDLE_VALUE, check);
}

DWORD WalkWithManifest(Payload* payload, const PayloadCallbacks* walk, bool verify) {
  ManifestCursor cursor;
  ManifestFirst(&payload->Facts, &cursor);
  ManifestItem record;
  PayloadItem item;
  bool stop = false;
  while (ManifestNext(payload->Manifest, &payload->Facts, &cursor, &record)) {
    if (Cancelled(payload)) return ERROR_CANCELLED;
    DWORD error = ItemFromManifest(payload, record, &item);
    if (error != 0) return error;
    if (item.Kind == PAYLOAD_ITEM_FOLDER) {
      DWORD action = PAYLOAD_SKIP;
      LPCWSTR target = nullptr;
      if (walk != nullptr && walk->Visit != nullptr) {
        error = walk->Visit(walk->Context, &item, &action, &target);
        if (error != 0) return error;
      }
      if (action == PAYLOAD_STOP) return 0;
      continue;
    }
    EntryHeader header;
    BOOL at_end = FALSE;
    error = NextHeader(payload, &header, &at_end);
    if (error != 0) return error;
    if (at_end || ReadLe64(header.EntryId) != record.EntryId ||
        ReadLe64(header.DataSize) != record.Size)
      return ERROR_INVALID_DATA;
    error = WalkFile(payload, walk, &item, verify, &stop);
    if (error != 0 || stop) return error;
  }
  // The manifest's last file is the container's last entry.
  DWORD produced = 0;
  const DWORD error = DecodeSome(payload, payload->Chunk, 1, &produced);
  if (error != 0) return error;
  return produced == 0 ? 0 : ERROR_INVALID_DATA;
}

DWORD WalkWithoutManifest(Payload* payload, const PayloadCallbacks* walk, bool verify) {
  EntryHeader header = payload->Pending;
  BOOL at_end = payload->AtEnd;
  PayloadItem item;
  bool stop = false;
  for (DWORD index = 0; !at_end; ++index) {
    if (Cancelled(payload)) return ERROR_CANCELLED;
    ItemFromHeader(payload, header, index, &item);
    DWORD error = WalkFile(payload, walk, &item, verify, &stop);
    if (error != 0 || stop) return error;
    error = NextHeader(payload, &header, &at_end);
    if (error != 0) return error;
  }
  return 0;
}

}  // namespace

// ---- the interface -----------------------------------------------------------------------------

DWORD PayloadWalkAll(Payload* payload, const PayloadCallbacks* walk, bool verify) {
  if (payload == nullptr) return ERROR_INVALID_PARAMETER;
  if (payload->Walked) return ERROR_INVALID_FUNCTION;
  payload->Walked = TRUE;
  if (Cancelled(payload)) return ERROR_CANCELLED;
  const DWORD error = payload->Info.HasManifest ? WalkWithManifest(payload, walk, verify)
                                                : WalkWithoutManifest(payload, walk, verify);
  if (error == 0) Report(payload, walk, nullptr);
  return error;
}

DWORD PayloadOpen(LPCWSTR setup_path, Payload** payload) {
  if (payload != nullptr) *payload = nullptr;
  if (setup_path == nullptr || payload == nullptr) return ERROR_INVALID_PARAMETER;
  Payload* opened = static_cast<Payload*>(MemAlloc(sizeof(Payload)));
  if (opened == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const DWORD error = OpenInto(opened, setup_path);
  if (error != 0) {
    Release(opened);
    return error;
  }
  static const WCHAR kEmpty[1] = {0};
  PayloadInfo& info = opened->Info;
  info.ProductName = opened->Texts[0] ? opened->Texts[0] : kEmpty;
  info.ProductVersion = opened->Texts[1] ? opened->Texts[1] : kEmpty;
  info.InstallDir = opened->Texts[2] ? opened->Texts[2] : kEmpty;
  info.RunProgram = opened->Texts[3] ? opened->Texts[3] : kEmpty;
  info.RunArguments = opened->Texts[4] ? opened->Texts[4] : kEmpty;
  *payload = opened;
  return 0;
}

DWORD PayloadOpenFromCommandLine(LPCWSTR command_line, Payload** payload) {
  if (payload != nullptr) *payload = nullptr;
  if (command_line == nullptr || payload == nullptr) return ERROR_INVALID_PARAMETER;
  // The last `/d:"` that starts an argument.
  const WCHAR* found = nullptr;
  for (const WCHAR* p = command_line; *p; ++p) {
    if ((p == command_line || p[-1] == ' ' || p[-1] == '\t') && p[0] == '/' &&
        (p[1] == 'd' || p[1] == 'D') && p[2] == ':' && p[3] == '"')
      found = p + 4;
  }
  if (found == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD length = 0;
  while (found[length] != 0 && found[length] != '"') ++length;
  if (found[length] != '"' || length == 0) return ERROR_INVALID_PARAMETER;
  WCHAR* path = static_cast<WCHAR*>(MemAlloc((length + 1) * sizeof(WCHAR)));
  if (path == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  BytesCopy(path, found, length * sizeof(WCHAR));
  const DWORD error = PayloadOpen(path, payload);
  MemFree(path);
  return error;
}

DWORD PayloadGetInfo(Payload* payload, const PayloadInfo** info) {
  if (payload == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
  *info = &payload->Info;
  return 0;
}

DWORD PayloadWalk(Payload* payload, const PayloadCallbacks* walk) {
  return PayloadWalkAll(payload, walk, false);
}

DWORD PayloadVerify(Payload* payload) { return PayloadWalkAll(payload, nullptr, true); }

void PayloadCancel(Payload* payload) {
  if (payload != nullptr) __atomic_store_n(&payload->Cancel, 1, __ATOMIC_RELEASE);
}

DWORD PayloadClose(Payload* payload) {
  if (payload == nullptr) return ERROR_INVALID_PARAMETER;
  Release(payload);
  return 0;
}
