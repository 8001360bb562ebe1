// The payload part of the engine: finds the `.qmbarch` section of the setup executable and walks
// its container with the launcher's own reader, listing and extracting the entries.
#include "container/extract.h"
#include "container/format.h"
#include "container/reader.h"
#include "container/section.h"
#include "engine/engine.h"

namespace {

// Writes exactly `digits` characters, highest nibble first and no terminator, and returns the
// position behind them so that calls can be chained: 0x2A with 8 digits gives "0000002A".
char* Hex(char* out, DWORD v, int digits) {
  for (int i = digits - 1; i >= 0; --i) *out++ = "0123456789ABCDEF"[(v >> (4 * i)) & 0xF];
  return out;
}

char* Decimal(char* out, uint64_t v) {
  // 20 digits hold the largest 64-bit value. They come out lowest first and are copied in reverse;
  // the do loop makes zero yield "0".
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = digits[--n];
  return out;
}

// `dir` + '\' (unless it ends in one) + the id's 16 digits + ".bin", as a new MemAlloc block.
WCHAR* EntryPath(LPCWSTR dir, DWORD id_low, DWORD id_high) {
  const DWORD length = static_cast<DWORD>(lstrlenW(dir));
  // Separator, 16 digits, ".bin" and terminator. No line below writes the terminator, so the code
  // relies on the block arriving zeroed.
  WCHAR* path = static_cast<WCHAR*>(MemAlloc((length + 1 + 16 + 4 + 1) * sizeof(WCHAR)));
  if (path == nullptr) return nullptr;
  WCHAR* p = path;
  for (DWORD i = 0; i < length; ++i) *p++ = dir[i];
  if (length == 0 || (dir[length - 1] != '\\' && dir[length - 1] != '/')) *p++ = '\\';
  char digits[16];
  // The high half goes first, so high 1 and low 0x2A read as one number: "000000010000002A".
  Hex(Hex(digits, id_high, 8), id_low, 8);
  for (char c : digits) *p++ = static_cast<WCHAR>(c);
  for (const char* s = ".bin"; *s; ++s) *p++ = static_cast<WCHAR>(*s);
  return path;
}

// Each pass must consume one header and that entry's data, or the next header read would start in
// the wrong place. The first error ends the walk; entries already extracted stay.
DWORD Walk(ContainerReader* reader, HANDLE list, LPCWSTR extract_dir) {
  for (;;) {
    EntryHeader header;
    DWORD error = ReaderReadEntryHeader(reader, &header);
    // The entry stream ends where the end marker stands in the place of a header.
    if (error == ERROR_READ_FAULT && reader->Decoder && reader->Decoder->Phase == DECODER_FINISHED)
      return 0;
    if (error) return error;
    const DWORD id_low = ReadLe32(header.EntryId), id_high = ReadLe32(header.EntryId + 4);
    if (list != INVALID_HANDLE_VALUE) {
      // The longest line is 16 + 1 + 20 + 1 + 8 + 1 = 47 characters.
      char line[64];
      char* p = Hex(Hex(line, id_high, 8), id_low, 8);
      *p++ = ' ';
      p = Decimal(p, ReadLe64(header.DataSize));
      *p++ = ' ';
      p = Hex(p, ReadLe32(header.Attributes), 8);
      *p++ = '\n';
      DWORD written = 0;
      const DWORD size = static_cast<DWORD>(p - line);
      // Written before the entry's data is read, so an entry that then fails is still listed.
      if (!WriteFile(list, line, size, &written, nullptr)) return GetLastError();
      if (written != size) return ERROR_HANDLE_DISK_FULL;
    }
    if (extract_dir == nullptr) {
      error = ReaderSkipEntry(reader, &header);
    } else {
      WCHAR* path = EntryPath(extract_dir, id_low, id_high);
      error = path ? ReaderExtractEntry(reader, &header, path) : ERROR_NOT_ENOUGH_MEMORY;
      MemFree(path);
    }
    if (error) return error;
  }
}

}  // namespace

DWORD EnginePayload(LPCWSTR executable, LPCWSTR list_path, LPCWSTR extract_dir) {
  DWORD offset = 0;
  // Looked up before the list is created, so a failure here leaves an existing list file
  // untouched.
  DWORD error = FindFileSection(executable, ARCH_SECTION_NAME, &offset);
  if (error) return error;
  HANDLE list = INVALID_HANDLE_VALUE;
  if (list_path != nullptr) {
    list = CreateFileW(list_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (list == INVALID_HANDLE_VALUE) return GetLastError();
  }
  ContainerReader* reader = ReaderCreate();
  if (reader == nullptr) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    error = ReaderOpen(reader, executable, offset);
    if (error == 0) error = Walk(reader, list, extract_dir);
    // Runs after a failed open as well.
    ReaderDestroy(reader);
  }
  if (list != INVALID_HANDLE_VALUE) CloseHandle(list);
  return error;
}
