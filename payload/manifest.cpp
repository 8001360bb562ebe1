// The manifest reader: the framing walk that finds END and checks its digest, then one pass over
// the records that checks each against the rules of the format, with a table of name keys (in the
// caller's scratch block) for the parent and collision checks.
#include "payload/manifest.h"

#include "base/bytes.h"
#include "payload/name.h"
#include "payload/sha256.h"
#include "payload/utf.h"

namespace {

// The smallest FOLDER record: its header, fixed fields and a path of one byte. Every folder and
// file takes at least this many bytes, which bounds the counts of the PACKAGE record.
constexpr DWORD kSmallestItem = MANIFEST_RECORD_HEADER_SIZE + sizeof(ManifestFolder) + 1;
constexpr DWORD kKeyUnits = MANIFEST_MAX_PATH + 1;  // a key never has more units than bytes

bool Within(DWORD offset, DWORD length, DWORD size) {
  return length <= size && offset <= size - length;
}

// The slot count of the key table for `items` names: a power of two at least twice as large.
DWORD TableSlots(DWORD items) {
  DWORD slots = 16;
  while (slots < 2 * items) slots *= 2;
  return slots;
}

struct Slot {
  DWORD Hash;
  DWORD Offset;  // of the record whose path this is; 0 marks a free slot
};

// The header, the first record and the counts: what ManifestScratchSize checks.
DWORD ReadHead(const BYTE* bytes, DWORD size, DWORD* records, DWORD* items) {
  if (size < MANIFEST_HEADER_SIZE || size > MANIFEST_MAX_SIZE) return ERROR_INVALID_DATA;
  if (ReadLe32(bytes) != MANIFEST_MAGIC) return ERROR_INVALID_DATA;
  const DWORD version = ReadLe32(bytes + 4);
  if (version == 0) return ERROR_INVALID_DATA;
  if (version > MANIFEST_VERSION) return ERROR_UNSUPPORTED_TYPE;
  const DWORD count = ReadLe32(bytes + 8);
  if (ReadLe32(bytes + 12) != size) return ERROR_INVALID_DATA;
  const DWORD room = size - MANIFEST_HEADER_SIZE;
  if (count < 2 || count > room / MANIFEST_RECORD_HEADER_SIZE) return ERROR_INVALID_DATA;
  const BYTE* first = bytes + MANIFEST_HEADER_SIZE;
  if (ReadLe16(first) != MANIFEST_RECORD_PACKAGE) return ERROR_INVALID_DATA;
  const DWORD length = ReadLe32(first + 4);
  if (length < sizeof(ManifestPackage) || length > room - MANIFEST_RECORD_HEADER_SIZE)
    return ERROR_INVALID_DATA;
  const BYTE* body = first + MANIFEST_RECORD_HEADER_SIZE;
  const DWORD files = ReadLe32(body + 16), folders = ReadLe32(body + 20);
  const DWORD most = room / kSmallestItem;
  if (files > most || folders > most - files || files + folders > count - 2)
    return ERROR_INVALID_DATA;
  *records = count;
  *items = files + folders;
  return 0;
}

// The parse of one manifest: its bytes, the counts read so far and the key table.
struct Parse {
  const BYTE* Bytes;
  DWORD Size;
  DWORD Seed;
  Slot* Slots;
  DWORD Mask;    // slots - 1
  WCHAR* Key;    // the key of the path being checked
  WCHAR* Other;  // the key of a path it is compared with
};

// The path of a FOLDER or FILE record at `offset` (a record the pass has checked).
ManifestString PathOf(const BYTE* bytes, DWORD offset) {
  const BYTE* record = bytes + offset;
  const DWORD fixed =
      ReadLe16(record) == MANIFEST_RECORD_FOLDER ? sizeof(ManifestFolder) : sizeof(ManifestFile);
  ManifestString path;
  path.Bytes = record + MANIFEST_RECORD_HEADER_SIZE + fixed;
  path.Length = ReadLe32(record + 4) - fixed;
  return path;
}

DWORD HashStep(DWORD hash, WCHAR unit) {
  hash ^= static_cast<DWORD>(unit);
  hash *= 0x01000193u;
  return hash ^ (hash >> 15);
}

// The slot that holds the key Key[0..units) hashed to `hash`, or the free slot where it would
// go. The table is never full (it has twice as many slots as names).
Slot* Find(Parse* parse, DWORD hash, DWORD units) {
  for (DWORD i = hash & parse->Mask;; i = (i + 1) & parse->Mask) {
    Slot* slot = parse->Slots + i;
    if (slot->Offset == 0) return slot;
    if (slot->Hash != hash) continue;
    const ManifestString other = PathOf(parse->Bytes, slot->Offset);
    DWORD other_units = 0;
    if (PayloadNameKey(reinterpret_cast<const char*>(other.Bytes), other.Length, parse->Other,
                       kKeyUnits, &other_units) != 0)
      continue;
    if (other_units != units) continue;
    bool same = true;
    for (DWORD k = 0; k < units && same; ++k) same = parse->Key[k] == parse->Other[k];
    if (same) return slot;
  }
}

// The name checks of a path: its rules, its parent folder before it, no other path with its key.
// Adds it to the table when it is a folder or file record at `offset`.
DWORD CheckPath(Parse* parse, ManifestString path, DWORD offset, bool add) {
  if (path.Length == 0 || path.Length > MANIFEST_MAX_PATH) return ERROR_INVALID_NAME;
  const char* name = reinterpret_cast<const char*>(path.Bytes);
  if (PayloadCheckName(name, path.Length, nullptr) != 0) return ERROR_INVALID_NAME;
  if (!add) return 0;
  DWORD units = 0;
  if (PayloadNameKey(name, path.Length, parse->Key, kKeyUnits, &units) != 0)
    return ERROR_INVALID_NAME;
  DWORD hash = parse->Seed, parent_hash = 0, parent_units = 0;
  for (DWORD k = 0; k < units; ++k) {
    if (parse->Key[k] == '/') {
      parent_hash = hash;
      parent_units = k;
    }
    hash = HashStep(hash, parse->Key[k]);
  }
  if (parent_units != 0) {
    const Slot* parent = Find(parse, parent_hash, parent_units);
    if (parent->Offset == 0 || ReadLe16(parse->Bytes + parent->Offset) != MANIFEST_RECORD_FOLDER)
      return ERROR_INVALID_DATA;
  }
  Slot* slot = Find(parse, hash, units);
  if (slot->Offset != 0) return ERROR_INVALID_NAME;
  slot->Hash = hash;
  slot->Offset = offset;
  return 0;
}

// A text of the manifest that must be UTF-8 without a NUL and at most `most` bytes.
DWORD CheckText(const BYTE* text, DWORD length, DWORD most) {
  if (length > most || !PayloadIsUtf8(text, length)) return ERROR_INVALID_DATA;
  return 0;
}

// Finds the END record by the record lengths alone and checks its digest. Sets *end to its offset.
DWORD CheckFraming(const BYTE* bytes, DWORD size, DWORD records, DWORD* end) {
  DWORD offset = MANIFEST_HEADER_SIZE;
  for (DWORD i = 0; i < records; ++i) {
    if (!Within(offset, MANIFEST_RECORD_HEADER_SIZE, size)) return ERROR_INVALID_DATA;
    const DWORD length = ReadLe32(bytes + offset + 4);
    const DWORD body = offset + MANIFEST_RECORD_HEADER_SIZE;
    if (!Within(body, length, size)) return ERROR_INVALID_DATA;
    if (ReadLe16(bytes + offset) == MANIFEST_RECORD_END) {
      // The digest covers everything but this record's own header, whose fields are all fixed.
      if (i + 1 != records || body + length != size || length < sizeof(ManifestEnd) ||
          ReadLe16(bytes + offset + 2) != 0)
        return ERROR_INVALID_DATA;
      BYTE digest[PAYLOAD_SHA256_SIZE];
      PayloadSha256Of(bytes, offset, digest);
      DWORD differ = 0;
      for (DWORD k = 0; k < PAYLOAD_SHA256_SIZE; ++k) differ |= digest[k] ^ bytes[body + k];
      if (differ != 0) return ERROR_INVALID_DATA;
      *end = offset;
      return 0;
    }
    offset = body + length;
  }
  return ERROR_INVALID_DATA;
}

// Where a record type may come: the order of the known types.
enum Phase : DWORD { PHASE_START, PHASE_PACKAGE, PHASE_TEXT, PHASE_RUN, PHASE_FOLDER, PHASE_FILE };

}  // namespace

DWORD ManifestScratchSize(const BYTE* bytes, DWORD size, DWORD* scratch_size) {
  if (bytes == nullptr || scratch_size == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD records = 0, items = 0;
  const DWORD error = ReadHead(bytes, size, &records, &items);
  if (error != 0) return error;
  *scratch_size = TableSlots(items) * sizeof(Slot) + 2 * kKeyUnits * sizeof(WCHAR);
  return 0;
}

DWORD ManifestParse(const BYTE* bytes, DWORD size, void* scratch, DWORD scratch_size,
                    ManifestInfo* info) {
  if (bytes == nullptr || scratch == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD records = 0, items = 0, needed = 0, end = 0;
  DWORD error = ManifestScratchSize(bytes, size, &needed);
  if (error != 0) return error;
  if (scratch_size < needed) return ERROR_INVALID_DATA;
  ReadHead(bytes, size, &records, &items);
  error = CheckFraming(bytes, size, records, &end);
  if (error != 0) return error;

  // The digest matched: from here on every finding is the manifest's own.
  Parse parse;
  parse.Bytes = bytes;
  parse.Size = size;
  // The table's hash is keyed by the manifest's digest, so that no manifest can choose names whose
  // hashes collide without changing the key they are hashed with.
  parse.Seed = ReadLe32(bytes + end + MANIFEST_RECORD_HEADER_SIZE) | 1;
  const DWORD slots = TableSlots(items);
  parse.Slots = static_cast<Slot*>(scratch);
  parse.Mask = slots - 1;
  parse.Key = reinterpret_cast<WCHAR*>(parse.Slots + slots);
  parse.Other = parse.Key + kKeyUnits;
  for (DWORD i = 0; i < slots; ++i) parse.Slots[i].Offset = 0;

  ManifestInfo out;
  BytesFill(&out, 0, sizeof out);
  out.End = end;
  bool seen_text[4] = {false, false, false, false};
  DWORD phase = PHASE_START, folders = 0, files = 0;
  ULONGLONG data = 0;
  bool items_start = false;
  for (DWORD offset = MANIFEST_HEADER_SIZE; offset != end;) {
    const DWORD type = ReadLe16(bytes + offset);
    const DWORD flags = ReadLe16(bytes + offset + 2);
    const DWORD length = ReadLe32(bytes + offset + 4);
    const BYTE* body = bytes + offset + MANIFEST_RECORD_HEADER_SIZE;
    const DWORD here = offset;
    offset += MANIFEST_RECORD_HEADER_SIZE + length;
    if (type >= MANIFEST_RECORD_FOLDER && !items_start) {
      items_start = true;
      out.Items = here;
    }
    switch (type) {
      case MANIFEST_RECORD_PACKAGE:
        // ReadHead has checked it is first and long enough; a second one comes later.
        if (phase != PHASE_START) return ERROR_INVALID_DATA;
        phase = PHASE_PACKAGE;
        BytesCopy(out.PackageId, body, 16);
        out.FileCount = ReadLe32(body + 16);
        out.FolderCount = ReadLe32(body + 20);
        out.DataBytes = ReadLe64(body + 24);
        break;
      case MANIFEST_RECORD_TEXT: {
        if (phase > PHASE_TEXT || length < sizeof(ManifestText)) return ERROR_INVALID_DATA;
        phase = PHASE_TEXT;
        const DWORD key = ReadLe32(body);
        error = CheckText(body + 4, length - 4, MANIFEST_MAX_TEXT);
        if (error != 0) return error;
        ManifestString* slot = key == MANIFEST_TEXT_PRODUCT_NAME      ? &out.ProductName
                               : key == MANIFEST_TEXT_PRODUCT_VERSION ? &out.ProductVersion
                               : key == MANIFEST_TEXT_INSTALL_DIR     ? &out.InstallDir
                                                                      : nullptr;
        if (slot == nullptr) break;  // a text this reader has no use for
        if (seen_text[key]) return ERROR_INVALID_DATA;
        seen_text[key] = true;
        slot->Bytes = body + 4;
        slot->Length = length - 4;
        break;
      }
      case MANIFEST_RECORD_RUN: {
        if (phase >= PHASE_RUN || length < sizeof(ManifestRun)) return ERROR_INVALID_DATA;
        phase = PHASE_RUN;
        const DWORD program = ReadLe32(body + 4);
        if (program > length - sizeof(ManifestRun)) return ERROR_INVALID_DATA;
        ManifestString path = {body + sizeof(ManifestRun), program};
        error = CheckPath(&parse, path, 0, false);
        if (error != 0) return error;
        const DWORD rest = length - sizeof(ManifestRun) - program;
        error = CheckText(path.Bytes + program, rest, MANIFEST_MAX_ARGUMENTS);
        if (error != 0) return error;
        out.HasRun = TRUE;
        out.RunFlags = ReadLe32(body);
        out.RunProgram = path;
        out.RunArguments.Bytes = path.Bytes + program;
        out.RunArguments.Length = rest;
        break;
      }
      case MANIFEST_RECORD_FOLDER:
      case MANIFEST_RECORD_FILE: {
        const bool folder = type == MANIFEST_RECORD_FOLDER;
        const DWORD fixed = folder ? sizeof(ManifestFolder) : sizeof(ManifestFile);
        if (phase > (folder ? PHASE_FOLDER : PHASE_FILE) || phase == PHASE_START || length < fixed)
          return ERROR_INVALID_DATA;
        phase = folder ? PHASE_FOLDER : PHASE_FILE;
        if (folder ? folders == out.FolderCount : files == out.FileCount) return ERROR_INVALID_DATA;
        if (folder) {
          ++folders;
        } else {
          ++files;
          const ULONGLONG file_size = ReadLe64(body + 8);
          if (file_size > ~data) return ERROR_INVALID_DATA;
          data += file_size;
        }
        const ManifestString path = {body + fixed, length - fixed};
        error = CheckPath(&parse, path, here, true);
        if (error != 0) return error;
        if (path.Length > out.LongestPath) out.LongestPath = path.Length;
        break;
      }
      default:
        if (phase == PHASE_START) return ERROR_INVALID_DATA;
        if ((flags & MANIFEST_RECORD_OPTIONAL) == 0) return ERROR_UNSUPPORTED_TYPE;
        break;
    }
  }
  if (folders != out.FolderCount || files != out.FileCount || data != out.DataBytes)
    return ERROR_INVALID_DATA;
  if (!items_start) out.Items = end;
  *info = out;
  return 0;
}

void ManifestFirst(const ManifestInfo* info, ManifestCursor* cursor) {
  cursor->Offset = info->Items;
  cursor->Folders = 0;
  cursor->Files = 0;
}

BOOL ManifestNext(const BYTE* bytes, const ManifestInfo* info, ManifestCursor* cursor,
                  ManifestItem* item) {
  while (cursor->Offset < info->End) {
    const DWORD here = cursor->Offset;
    const DWORD type = ReadLe16(bytes + here);
    const BYTE* body = bytes + here + MANIFEST_RECORD_HEADER_SIZE;
    cursor->Offset = here + MANIFEST_RECORD_HEADER_SIZE + ReadLe32(bytes + here + 4);
    if (type != MANIFEST_RECORD_FOLDER && type != MANIFEST_RECORD_FILE) continue;
    BytesFill(item, 0, sizeof *item);
    item->Kind = type;
    item->Path = PathOf(bytes, here);
    if (type == MANIFEST_RECORD_FOLDER) {
      item->Index = cursor->Folders++;
      item->Attributes = ReadLe32(body);
      item->LastWrite = ReadLe64(body + 8);
    } else {
      item->Index = cursor->Files++;
      item->EntryId = ReadLe64(body);
      item->Size = ReadLe64(body + 8);
      item->Attributes = ReadLe32(body + 16);
      item->LastWrite = ReadLe64(body + 24);
      item->Sha256 = body + 32;
    }
    return TRUE;
  }
  return FALSE;
}
