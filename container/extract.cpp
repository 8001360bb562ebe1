// Entry search, skip and extraction over an open container reader, and ExtractEngine. Part of the
// container layer (container/). Entry data flow through one 65536-byte block at a time: decode a
// chunk, write it out (or drop it), reuse the block.
#include "container/extract.h"

#include "base/bytes.h"
#include "base/files.h"
#include "container/pe_checksum.h"

namespace {

ULONGLONG DataSizeOf(const EntryHeader* header) { return ReadLe64(header->DataSize); }

DWORD ChunkOf(ULONGLONG remaining, DWORD room) {
  return remaining < room ? static_cast<DWORD>(remaining) : room;
}

// Writes Cursor..End of `out` to its file, repeating while WriteFile writes less than asked.
DWORD WriteOut(FileBuffer* out) {
  out->Cursor = out->Base;
  while (out->Cursor < out->End) {
    DWORD written = 0;
    if (!WriteFile(out->File, out->Cursor, static_cast<DWORD>(out->End - out->Cursor), &written,
                   nullptr)) {
      return GetLastError();
    }
    if (written == 0) return ERROR_HANDLE_DISK_FULL;
    out->Cursor += written;
  }
  return 0;
}

// Decodes exactly `chunk` bytes of entry data to `destination`: 0, ERROR_READ_FAULT when the
// decoder fails, ERROR_HANDLE_EOF when the stream ends before the chunk is whole.
DWORD DecodeChunk(ContainerReader* reader, DecoderSource* source, BYTE* destination, DWORD chunk) {
  DWORD produced = 0;
  if (DecoderRead(reader->Decoder, source, destination, chunk, &produced) != 0)
    return ERROR_READ_FAULT;
  return produced < chunk ? ERROR_HANDLE_EOF : 0;
}

}  // namespace

DWORD ReaderReadEntryHeader(ContainerReader* reader, EntryHeader* header) {
  if (reader == nullptr || header == nullptr) return ERROR_INVALID_PARAMETER;
  BytesFill(header, 0, sizeof *header);
  DecoderSource source = {&DecoderPull, reader};
  DWORD produced = 0;
  const DWORD result = DecoderRead(reader->Decoder, &source, reinterpret_cast<BYTE*>(header),
                                   ENTRY_HEADER_SIZE, &produced);
  if (result != 0 || produced < ENTRY_HEADER_SIZE) return ERROR_READ_FAULT;
  if (ReadLe32(header->Magic) != ENTRY_MAGIC) return ERROR_INVALID_DATA;
  return 0;
}

DWORD ReaderFindEntry(ContainerReader* reader, EntryHeader* header, DWORD id_low, DWORD id_high) {
  if (reader == nullptr) return ERROR_INVALID_PARAMETER;
  for (;;) {
    DWORD result = ReaderReadEntryHeader(reader, header);
    if (result != 0) return result;
    if (ReadLe32(header->EntryId) == id_low && ReadLe32(header->EntryId + 4) == id_high) return 0;
    result = ReaderSkipEntry(reader, header);
    if (result != 0) return result;
  }
}

DWORD ReaderSkipEntry(ContainerReader* reader, const EntryHeader* header) {
  if (reader == nullptr || header == nullptr) return ERROR_INVALID_PARAMETER;
  BYTE* block = static_cast<BYTE*>(MemAlloc(READER_BUFFER_SIZE));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

  DecoderSource source = {&DecoderPull, reader};
  DWORD result = 0;
  ULONGLONG remaining = DataSizeOf(header);
  while (remaining > 0) {
    const DWORD chunk = ChunkOf(remaining, READER_BUFFER_SIZE);
    remaining -= chunk;
    result = DecodeChunk(reader, &source, block, chunk);
    if (result != 0) break;
  }
  MemFree(block);
  return result;
}

DWORD ReaderExtractEntry(ContainerReader* reader, const EntryHeader* header, LPCWSTR output_path,
                         BOOL* created) {
  if (created != nullptr) *created = FALSE;
  if (reader == nullptr || header == nullptr || output_path == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }

  // Whatever stands at the path goes first, a planted link included; both results are ignored,
  // since CREATE_NEW below refuses a path that is still taken.
  const DWORD old_attributes = GetFileAttributesW(output_path);
  if (old_attributes != INVALID_FILE_ATTRIBUTES) {
    ClearReadOnlyAndSystem(output_path, old_attributes);
    DeleteFileW(output_path);
  }

  FileBuffer out = {INVALID_HANDLE_VALUE, nullptr, nullptr, nullptr, nullptr};
  if (FileBufferAllocate(&out) != 0) return ERROR_NOT_ENOUGH_MEMORY;

  HANDLE file = CreateFileW(output_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    FileBufferRelease(&out);
    return error;
  }
  out.File = file;
  if (created != nullptr) *created = TRUE;

  DecoderSource source = {&DecoderPull, reader};
  DWORD result = 0;
  ULONGLONG remaining = DataSizeOf(header);
  while (remaining > 0) {
    const DWORD chunk = ChunkOf(remaining, static_cast<DWORD>(out.Limit - out.End));
    remaining -= chunk;
    result = DecodeChunk(reader, &source, out.End, chunk);
    if (result != 0) goto failed;
    out.End += chunk;
    result = WriteOut(&out);
    if (result != 0) goto failed;
    out.Cursor = out.Base;
    out.End = out.Base;
  }

  {
    FILETIME last_write;
    last_write.dwLowDateTime = ReadLe32(header->LastWriteTime);
    last_write.dwHighDateTime = ReadLe32(header->LastWriteTime + 4);
    SetFileTime(file, nullptr, nullptr, &last_write);
  }
  FileBufferRelease(&out);
  SetFileAttributesW(output_path, ReadLe32(header->Attributes));  // only once the file is closed
  return 0;

failed:
  FileBufferRelease(&out);  // the partial file stays, without the entry's time and attributes
  return result;
}

DWORD CheckImageChecksum(LPCWSTR path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  FileBuffer in = {INVALID_HANDLE_VALUE, nullptr, nullptr, nullptr, nullptr};
  if (FileBufferAllocate(&in) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  in.File = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in.File == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    FileBufferRelease(&in);
    return error;
  }
  // The headers stand in the first block (a block is filled whole unless the file ends): the
  // stored checksum is taken from there and its bytes are summed as zero.
  DWORD result = 0;
  uint64_t total = 0, size = 0;
  uint32_t stored = 0;
  for (;;) {
    const DWORD filled = InputFill(&in);
    if (filled == ERROR_HANDLE_EOF) break;
    if (filled != 0) {
      result = filled;
      break;
    }
    const DWORD got = static_cast<DWORD>(in.End - in.Base);
    if (size == 0 && got >= 64 && in.Base[0] == 'M' && in.Base[1] == 'Z') {
      const uint32_t signature = ReadLe32(in.Base + 60);
      if (signature <= got - 4 && ReadLe32(in.Base + signature) == 0x00004550u &&
          PE_CHECKSUM_FIELD_OFFSET + 4 <= got - signature) {
        BYTE* field = in.Base + signature + PE_CHECKSUM_FIELD_OFFSET;
        stored = ReadLe32(field);
        field[0] = field[1] = field[2] = field[3] = 0;
      }
    }
    total += PeWordSum(size, in.Base, got);
    size += got;
  }
  FileBufferRelease(&in);
  if (result == 0 && stored != 0 && PeChecksumFinish(total, size) != stored) {
    result = ERROR_INVALID_DATA;
  }
  return result;
}

DWORD ExtractEngine(LPCWSTR container_path, DWORD offset, DWORD id_low, DWORD id_high,
                    LPCWSTR output_path, BOOL* created) {
  if (created != nullptr) *created = FALSE;
  ContainerReader* reader = ReaderCreate();
  if (reader == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  EntryHeader header;
  DWORD result = ReaderOpen(reader, container_path, offset);
  if (result == 0) result = ReaderFindEntry(reader, &header, id_low, id_high);
  if (result == 0) result = ReaderExtractEntry(reader, &header, output_path, created);
  ReaderDestroy(reader);
  if (result == 0) result = CheckImageChecksum(output_path);
  return result;
}
