// The container walk over the reader of container/: ReaderOpen, then ReaderReadEntryHeader per
// entry and its data through DecoderRead. Where the reader's result codes leave a
// question open (did the stream end cleanly at a header, or cut one short?) the decoder's own
// counts answer it.
#include "tools/qmbpack/container_walk.h"

#include <cinttypes>
#include <cstdio>

#include "container/extract.h"
#include "container/reader.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace {

// What an error number of the reader means where it came from.
std::string ReaderError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return "the file does not exist";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_HANDLE_EOF:
      return "the file ends inside the container's prefix";
    case ERROR_INVALID_DATA:
      return "the container's prefix is not valid";
    case ERROR_DECRYPTION_FAILED:
      return "the CheckBlock does not match (the container is marked encrypted)";
    case ERROR_DLL_INIT_FAILED:
      return "the decoder refuses the LZMA properties";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "not enough memory for the decoder and its dictionary";
    default:
      return "the reader failed with error " + std::to_string(error);
  }
}

constexpr DWORD kRefused = 0xFFFFFFFFu;  // no error number of the reader

// Decodes the `size` bytes of an entry's data in chunks of the reader's block size, as the reader's
// skip and extraction do: 0; ERROR_READ_FAULT when the decoder fails; ERROR_HANDLE_EOF when the
// end marker comes inside the data; kRefused when the caller refused a chunk.
template <typename Tick>
DWORD ReadData(ContainerReader* reader, uint64_t size, const EntryAction& action,
               std::vector<uint8_t>* block, const Tick& tick) {
  DecoderSource source = {&DecoderPull, reader};
  while (size > 0) {
    const DWORD chunk = size < READER_BUFFER_SIZE ? static_cast<DWORD>(size) : READER_BUFFER_SIZE;
    size -= chunk;
    DWORD produced = 0;
    if (DecoderRead(reader->Decoder, &source, block->data(), chunk, &produced) != 0)
      return ERROR_READ_FAULT;
    if (produced < chunk) return ERROR_HANDLE_EOF;
    if (action.take && !action.take(block->data(), chunk)) return kRefused;
    tick();
  }
  return 0;
}

}  // namespace

WalkedEntry EntryFromHeader(const EntryHeader& h) {
  WalkedEntry e;
  e.id = ReadLe64(h.EntryId);
  e.size = ReadLe64(h.DataSize);
  e.creation_time = ReadLe64(h.CreationTime);
  e.last_write_time = ReadLe64(h.LastWriteTime);
  e.attributes = ReadLe32(h.Attributes);
  // Each version is stored least significant word first, so the 8 bytes read as one value.
  e.product_version = ReadLe64(h.ProductVersion);
  e.file_version = ReadLe64(h.FileVersion);
  return e;
}

std::string CheckPrefix(const std::vector<uint8_t>& p) {
  if (p.size() < CONTAINER_STREAM_OFFSET) {
    return "the file ends inside the container's " + std::to_string(CONTAINER_STREAM_OFFSET) +
           "-byte prefix";
  }
  const uint8_t* h = p.data();
  if (ReadLe32(h + 16) != CONTAINER_MAGIC) return "its Magic is not \"kpa3\"";
  if (ReadLe32(h + 20) != CONTAINER_FORMAT_VERSION) {
    return "its FormatVersion is " + Hex32(ReadLe32(h + 20)) + ", not 0x00090039";
  }
  if ((ReadLe32(h + 64) ^ ReadLe32(h + 68)) != CHECK_BLOCK_CONSTANT) {
    return (ReadLe32(h + 24) & CONTAINER_FLAG_ENCRYPTED) != 0
               ? "its CheckBlock words do not match (the container is marked encrypted: decryption "
                 "failed)"
               : "its CheckBlock words do not match";
  }
  if (h[72] > CONTAINER_MAX_PROPERTIES_BYTE) {
    return "its LZMA properties byte " + std::to_string(h[72]) + " is above 224";
  }
  return "";
}

void WalkContainer(const std::string& path, uint64_t offset, const EntryChoice& choice,
                   WalkResult* result, const WalkProgress& progress) {
  *result = WalkResult{};
  if (offset >= 0x80000000u) {
    result->problem = "the container starts beyond 2 GiB, where the reader cannot seek";
    return;
  }
  ContainerReader* reader = ReaderCreate();
  if (reader == nullptr) {
    result->problem = "not enough memory for the reader";
    return;
  }
  const std::basic_string<WCHAR> wide = WidePath(path);
  DWORD error = ReaderOpen(reader, wide.c_str(), static_cast<DWORD>(offset));
  if (error != 0) {
    result->problem = ReaderError(error);
    ReaderDestroy(reader);
    return;
  }
  result->opened = true;
  const uint64_t length = ReadLe32(reader->Header.ContainerLength);
  const auto tick = [&]() {
    if (progress) progress(CONTAINER_STREAM_OFFSET + reader->Decoder->Stream.total_in, length);
  };
  std::vector<uint8_t> block(READER_BUFFER_SIZE);

  uint64_t decoded = 0;  // entry-stream bytes of the entries read whole
  for (;;) {
    const uint64_t index = result->entries + 1;
    EntryHeader header;
    error = ReaderReadEntryHeader(reader, &header);
    const lzma_stream& stream = reader->Decoder->Stream;
    if (error == ERROR_READ_FAULT) {
      if (reader->Decoder->Phase == DECODER_FINISHED && stream.total_out == decoded) {
        result->ended = true;
        result->stream_end = CONTAINER_STREAM_OFFSET + stream.total_in;
      } else if (reader->Decoder->Phase == DECODER_FINISHED) {
        result->problem =
            "entry " + std::to_string(index) + ": the end marker cuts its header short";
      } else {
        result->problem = "the stream does not decode where entry " + std::to_string(index) +
                          "'s header or the end marker should be (damaged data, or the file ends "
                          "before the end marker)";
      }
      break;
    }
    if (error == ERROR_INVALID_DATA) {
      result->problem = "entry " + std::to_string(index) + ": its header's Magic is not \"kpe3\"";
      break;
    }
    if (error != 0) {
      result->problem = ReaderError(error);
      break;
    }
    const WalkedEntry entry = EntryFromHeader(header);
    ++result->entries;
    tick();
    const EntryAction action = choice ? choice(entry) : EntryAction();
    if (action.stop) {
      result->stopped = true;
      break;
    }
    const auto what = [&]() {
      return "entry " + std::to_string(index) + " (id " + IdText(entry.id) + ")";
    };
    error = ReadData(reader, entry.size, action, &block, tick);
    if (error == kRefused) {
      result->stopped = true;
      break;
    }
    if (error == ERROR_HANDLE_EOF) {
      result->problem = what() + ": the end marker comes inside its " + std::to_string(entry.size) +
                        " bytes of data";
      break;
    }
    if (error == ERROR_READ_FAULT) {
      result->problem = what() +
                        ": its data do not decode (damaged data, or the file ends before "
                        "the end marker)";
      break;
    }
    decoded += ENTRY_HEADER_SIZE + entry.size;
  }
  ReaderDestroy(reader);
}

}  // namespace qmbpack
