// The container reader: context life cycle, the buffered input over the container file, and the
// decoder feed over liblzma's raw LZMA1 decoder, which gets its memory from MemAlloc/MemFree.
// Part of the container layer (container/); the context is owned by whoever called ReaderCreate.
//
// Map: allocator - context (create, open, close, destroy) - input (fill, read, release, pull) -
// decoder (properties, start, read).
#include "container/reader.h"

#include "base/bytes.h"

namespace {

// ---- liblzma's memory comes from the process heap -----------------------------------------------
void* LZMA_API_CALL LzmaAlloc(void*, size_t count, size_t size) {
  if (count == 0 || size == 0) return MemAlloc(0);
  if (size > 0xFFFFFFFFu / count) return nullptr;  // MemAlloc takes a 32-bit count
  return MemAlloc(static_cast<DWORD>(count * size));
}

void LZMA_API_CALL LzmaFree(void*, void* block) { MemFree(block); }

const lzma_allocator kHeapAllocator = {&LzmaAlloc, &LzmaFree, nullptr};

// Every failure of ReaderOpen after its first step closes the context again; the result of the
// close is not mixed in.
DWORD OpenFailed(ContainerReader* reader, DWORD error) {
  ReaderClose(reader);
  return error;
}

// Sets up liblzma's decoder from the properties in `state`, dictionary included, before any byte is
// decoded.
DWORD DecoderStart(DecoderState* state) {
  lzma_options_lzma options;
  BytesFill(&options, 0, sizeof options);
  options.dict_size = state->DictionarySize;
  options.lc = state->Lc;
  options.lp = state->Lp;
  options.pb = state->Pb;
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA1;
  filters[0].options = &options;
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;
  state->Stream.allocator = &kHeapAllocator;
  const lzma_ret ret = lzma_raw_decoder(&state->Stream, filters);
  if (ret == LZMA_MEM_ERROR) return ERROR_NOT_ENOUGH_MEMORY;
  if (ret != LZMA_OK) return ERROR_DLL_INIT_FAILED;  // e.g. lc + lp > 4
  state->Phase = DECODER_NEEDS_INIT;
  return 0;
}

}  // namespace

// ---- context -----------------------------------------------------------------------------------

ContainerReader* ReaderCreate() {
  ContainerReader* reader = static_cast<ContainerReader*>(MemAlloc(sizeof(ContainerReader)));
  if (reader == nullptr) return nullptr;
  reader->InputBuffer.File = INVALID_HANDLE_VALUE;  // closing a fresh context closes nothing
  return reader;
}

DWORD ReaderOpen(ContainerReader* reader, LPCWSTR path, DWORD offset) {
  if (reader == nullptr || path == nullptr) return ERROR_INVALID_PARAMETER;

  FileBuffer* input = &reader->InputBuffer;
  input->File = INVALID_HANDLE_VALUE;
  if (FileBufferAllocate(input) != 0) return OpenFailed(reader, ERROR_NOT_ENOUGH_MEMORY);

  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return OpenFailed(reader, GetLastError());
  input->File = file;

  // The offset travels as a signed 32-bit distance with no high word. INVALID_SET_FILE_POINTER is
  // always a failure here: an offset of 0xFFFFFFFF is the distance -1, which no seek from the
  // start reaches, although the failed call returns that very value.
  if (offset != 0) {
    const DWORD position = SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
    if (position == INVALID_SET_FILE_POINTER || position != offset) {
      return OpenFailed(reader, GetLastError());
    }
  }

  DWORD result = InputRead(input, CONTAINER_HEADER_SIZE, &reader->Header);
  if (result != 0) return OpenFailed(reader, result);
  if (ReadLe32(reader->Header.Magic) != CONTAINER_MAGIC ||
      ReadLe32(reader->Header.FormatVersion) != CONTAINER_FORMAT_VERSION) {
    return OpenFailed(reader, ERROR_INVALID_DATA);
  }

  CheckBlock check;
  BytesFill(&check, 0, sizeof check);
  result = InputRead(input, CHECK_BLOCK_SIZE, &check);
  if (result != 0) return OpenFailed(reader, result);
  if ((ReadLe32(check.First) ^ ReadLe32(check.Second)) != CHECK_BLOCK_CONSTANT) {
    const bool encrypted = (ReadLe32(reader->Header.Flags) & CONTAINER_FLAG_ENCRYPTED) != 0;
    return OpenFailed(reader, encrypted ? ERROR_DECRYPTION_FAILED : ERROR_INVALID_DATA);
  }

  BYTE properties[CONTAINER_PROPERTIES_SIZE] = {};
  result = InputRead(input, CONTAINER_PROPERTIES_SIZE, properties);
  if (result != 0) return OpenFailed(reader, result);

  // Attached before the properties are examined, so that every failure below frees it.
  reader->Decoder = static_cast<DecoderState*>(MemAlloc(sizeof(DecoderState)));
  if (reader->Decoder == nullptr) return OpenFailed(reader, ERROR_NOT_ENOUGH_MEMORY);
  result = DecodeProperties(reader->Decoder, properties, CONTAINER_PROPERTIES_SIZE);
  if (result != 0) return OpenFailed(reader, result);
  result = DecoderStart(reader->Decoder);
  if (result != 0) return OpenFailed(reader, result);
  return 0;
}

DWORD ReaderClose(ContainerReader* reader) {
  if (reader == nullptr) return ERROR_INVALID_PARAMETER;
  if (reader->Decoder != nullptr) {
    lzma_end(&reader->Decoder->Stream);  // the dictionary and liblzma's own state
    MemFree(reader->Decoder);
    reader->Decoder = nullptr;
  }
  FileBufferRelease(&reader->InputBuffer);
  return 0;
}

DWORD ReaderDestroy(ContainerReader* reader) {
  if (reader == nullptr) return ERROR_INVALID_PARAMETER;
  ReaderClose(reader);
  MemFree(reader);
  return 0;
}

// ---- input -------------------------------------------------------------------------------------

DWORD InputFill(FileBuffer* buffer) {
  if (buffer == nullptr || buffer->Base == nullptr) return ERROR_INVALID_PARAMETER;
  buffer->Cursor = buffer->Base;
  buffer->End = buffer->Base;
  while (buffer->End < buffer->Limit) {
    DWORD got = 0;
    if (!ReadFile(buffer->File, buffer->End, static_cast<DWORD>(buffer->Limit - buffer->End), &got,
                  nullptr)) {
      return GetLastError();  // what came before the failure stays between Base and End
    }
    if (got == 0) return buffer->End > buffer->Base ? 0 : ERROR_HANDLE_EOF;
    buffer->End += got;
  }
  return 0;
}

DWORD InputRead(FileBuffer* buffer, DWORD count, void* destination) {
  if (buffer == nullptr || destination == nullptr) return ERROR_INVALID_PARAMETER;
  BYTE* out = static_cast<BYTE*>(destination);
  while (count > 0) {
    if (buffer->Cursor == buffer->End) {
      const DWORD filled = InputFill(buffer);
      if (buffer->Cursor == buffer->End) return filled;
    }
    const DWORD pending = static_cast<DWORD>(buffer->End - buffer->Cursor);
    const DWORD step = pending < count ? pending : count;
    BytesCopy(out, buffer->Cursor, step);
    buffer->Cursor += step;
    out += step;
    count -= step;
  }
  return 0;
}

DWORD FileBufferAllocate(FileBuffer* buffer) {
  buffer->Base = static_cast<BYTE*>(MemAlloc(READER_BUFFER_SIZE));
  if (buffer->Base == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  buffer->Cursor = buffer->Base;
  buffer->End = buffer->Base;
  buffer->Limit = buffer->Base + READER_BUFFER_SIZE;
  return 0;
}

DWORD FileBufferRelease(FileBuffer* buffer) {
  if (buffer == nullptr) return 0;
  if (buffer->File != INVALID_HANDLE_VALUE) {
    CloseHandle(buffer->File);
    buffer->File = INVALID_HANDLE_VALUE;
  }
  MemFree(buffer->Base);
  buffer->Base = nullptr;
  buffer->Cursor = nullptr;
  buffer->End = nullptr;
  buffer->Limit = nullptr;
  return 0;
}

DWORD DecoderPull(DecoderSource* source, const BYTE** block, DWORD* size) {
  if (block != nullptr) *block = nullptr;
  if (size != nullptr) *size = 0;
  if (source == nullptr || source->Reader == nullptr || block == nullptr || size == nullptr)
    return 1;
  FileBuffer* input = &source->Reader->InputBuffer;
  if (input->Cursor == input->End) InputFill(input);  // a failed refill shows as no input
  if (input->Cursor == input->End) return 1;
  *block = input->Cursor;
  *size = static_cast<DWORD>(input->End - input->Cursor);
  input->Cursor = input->End;  // the decoder holds the whole stretch until it has used it
  return 0;
}

// ---- decoder -----------------------------------------------------------------------------------

DWORD DecodeProperties(DecoderState* state, const BYTE* properties, DWORD size) {
  if (state == nullptr || properties == nullptr) return ERROR_INVALID_PARAMETER;
  if (size < CONTAINER_PROPERTIES_SIZE || properties[0] > CONTAINER_MAX_PROPERTIES_BYTE) {
    return ERROR_DLL_INIT_FAILED;
  }
  const DWORD byte = properties[0];
  const DWORD pb = byte / 45;
  const DWORD lp = (byte % 45) / 9;
  const DWORD lc = byte % 9;
  DWORD dictionary = ReadLe32(properties + 1);
  if (dictionary == 0) dictionary = 1;
  state->Lc = lc;
  state->Lp = lp;
  state->Pb = pb;
  state->DictionarySize = dictionary;
  return 0;
}

// Two facts about liblzma's raw decoder carry this loop, and neither shows in the calls:
//   - With the output buffer full, lzma_code still decodes the next symbol as far as its input
//     goes. An end marker right behind the last byte asked for therefore ends the stream in the
//     same call (or in the next one, when the marker's bytes have not come yet), and a corrupt
//     symbol there is reported although every byte asked for has come: that failure is kept in
//     state->Failure for the next call, and this call succeeds.
//   - A call that can make no progress returns LZMA_OK once and LZMA_BUF_ERROR when it is
//     repeated. So the decoder is called again only with room for output and either input left
//     or a new block, and a new block is asked for only when the last one is used up.
// The stored failure, the phase and the count leave through the one exit at the end.
DWORD DecoderRead(DecoderState* state, DecoderSource* source, BYTE* destination, DWORD count,
                  DWORD* produced) {
  if (produced != nullptr) *produced = 0;
  if (state == nullptr || source == nullptr || source->Pull == nullptr || produced == nullptr ||
      (destination == nullptr && count != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (state->Failure != 0) return state->Failure;
  if (state->Phase == DECODER_FINISHED || count == 0) return 0;

  lzma_stream* stream = &state->Stream;
  stream->next_out = destination;
  stream->avail_out = count;
  DWORD failure = 0;
  for (;;) {
    // The decoder runs first, also with no input left: a match cut short by the previous call's
    // output limit is still pending inside it and needs no input to finish.
    const lzma_ret ret = lzma_code(stream, LZMA_RUN);
    if (ret == LZMA_STREAM_END) {
      state->Phase = DECODER_FINISHED;
      break;
    }
    if (ret != LZMA_OK) {
      failure = ret == LZMA_MEM_ERROR ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_DATA;
      break;
    }
    if (stream->avail_out == 0) break;
    if (stream->avail_in != 0) continue;  // input left: the decoder goes on with it first

    // The block handed over last is used up: only now ask for the next one.
    const BYTE* block = nullptr;
    DWORD size = 0;
    const DWORD pulled = source->Pull(source, &block, &size);
    if (pulled != 0 || size == 0 || block == nullptr) {
      failure = pulled != 0 ? pulled : 1;
      break;
    }
    stream->next_in = block;
    stream->avail_in = size;
    state->Phase = DECODER_RUNNING;
  }
  const DWORD done = count - static_cast<DWORD>(stream->avail_out);
  stream->next_out = nullptr;
  stream->avail_out = 0;
  if (failure != 0 && done == count) {
    state->Failure = failure;  // after the last byte asked for: the next call reports it
    failure = 0;
  }
  if (failure == 0) *produced = done;
  return failure;
}
