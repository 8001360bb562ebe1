// Fuzz target of the container reader: the input is a container file. The reference is liblzma's
// raw LZMA1 decoder run once over the whole stream, and the entry stream read out of its output;
// from them follows what every step of the reader must return. A full walk (some entries
// extracted, the rest passed over) and ExtractEngine are checked against it: the same result of
// every step, byte-equal output files, and no handle, heap block or view left in the host layer.
// HeapAlloc refuses blocks above kHeapBlockLimit, so a huge announced dictionary (which the format
// allows) must give ERROR_NOT_ENOUGH_MEMORY, never a crash.
#include <lzma.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "container/extract.h"
#include "container/format.h"
#include "container/reader.h"
#include "fuzz/fuzz_support.h"
#include "qmb_platform_test.h"
#include "support/files.h"

namespace {

constexpr size_t kHeapBlockLimit = 32u << 20;
// Inputs whose stream decodes to more than this are not compared (they would only be slow).
constexpr size_t kMaxDecoded = 4u << 20;
// At most this many entries of one walk are extracted to a file.
constexpr int kMaxExtracted = 16;

void* LZMA_API_CALL CappedAlloc(void*, size_t count, size_t size) {
  if (count == 0 || size == 0) return MemAlloc(0);
  if (size > 0xFFFFFFFFu / count) return nullptr;
  return MemAlloc(static_cast<DWORD>(count * size));
}
void LZMA_API_CALL CappedFree(void*, void* block) { MemFree(block); }
const lzma_allocator kCappedAllocator = {&CappedAlloc, &CappedFree, nullptr};

// What the reference makes of the input.
struct Reference {
  DWORD open = 0;            // what ReaderOpen must return
  std::vector<uint8_t> out;  // the entry stream, up to the end marker or the first bad symbol
  bool ended = false;        // the end marker came (else the stream is damaged or cut short)
  bool too_big = false;      // the output passed kMaxDecoded: no comparison
};

Reference Decode(const std::vector<uint8_t>& file) {
  Reference r;
  if (file.size() < CONTAINER_HEADER_SIZE) {
    r.open = ERROR_HANDLE_EOF;
    return r;
  }
  if (ReadLe32(&file[16]) != CONTAINER_MAGIC || ReadLe32(&file[20]) != CONTAINER_FORMAT_VERSION) {
    r.open = ERROR_INVALID_DATA;
    return r;
  }
  if (file.size() < CONTAINER_HEADER_SIZE + CHECK_BLOCK_SIZE) {
    r.open = ERROR_HANDLE_EOF;
    return r;
  }
  if ((ReadLe32(&file[64]) ^ ReadLe32(&file[68])) != CHECK_BLOCK_CONSTANT) {
    r.open = (ReadLe32(&file[24]) & CONTAINER_FLAG_ENCRYPTED) ? ERROR_DECRYPTION_FAILED
                                                              : ERROR_INVALID_DATA;
    return r;
  }
  if (file.size() < CONTAINER_STREAM_OFFSET) {
    r.open = ERROR_HANDLE_EOF;
    return r;
  }
  const unsigned byte = file[72];
  if (byte > CONTAINER_MAX_PROPERTIES_BYTE) {
    r.open = ERROR_DLL_INIT_FAILED;
    return r;
  }
  lzma_options_lzma options{};
  options.dict_size = ReadLe32(&file[73]);
  if (options.dict_size == 0) options.dict_size = 1;
  options.lc = byte % 9;
  options.lp = (byte % 45) / 9;
  options.pb = byte / 45;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &kCappedAllocator;
  const lzma_ret init = lzma_raw_decoder(&stream, filters);
  if (init != LZMA_OK) {
    r.open = init == LZMA_MEM_ERROR ? ERROR_NOT_ENOUGH_MEMORY : ERROR_DLL_INIT_FAILED;
    lzma_end(&stream);
    return r;
  }
  r.out.resize(kMaxDecoded + 1);
  stream.next_in = file.data() + CONTAINER_STREAM_OFFSET;
  stream.avail_in = file.size() - CONTAINER_STREAM_OFFSET;
  stream.next_out = r.out.data();
  stream.avail_out = r.out.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && stream.avail_out > 0) ret = lzma_code(&stream, LZMA_FINISH);
  r.out.resize(r.out.size() - stream.avail_out);
  r.ended = ret == LZMA_STREAM_END;
  r.too_big = r.out.size() > kMaxDecoded;
  FUZZ_CHECK(ret != LZMA_MEM_ERROR);  // the dictionary came at the start
  lzma_end(&stream);
  return r;
}

// One entry of the reference's entry stream, or the result the reader must give instead.
struct ModelEntry {
  DWORD header_result = 0;  // ReaderReadEntryHeader
  uint64_t id = 0;
  uint64_t size = 0;
  size_t data = 0;        // offset of the data in the reference's output
  DWORD data_result = 0;  // ReaderSkipEntry / ReaderExtractEntry
  size_t data_available = 0;
};

ModelEntry EntryAt(const Reference& r, size_t at) {
  ModelEntry e;
  const size_t available = r.out.size() - at;
  if (available < ENTRY_HEADER_SIZE) {
    e.header_result = ERROR_READ_FAULT;  // 30, also at the end marker
    return e;
  }
  const uint8_t* h = r.out.data() + at;
  if (ReadLe32(h) != ENTRY_MAGIC) {
    e.header_result = ERROR_INVALID_DATA;
    return e;
  }
  e.id = ReadLe64(h + 8);
  e.size = ReadLe64(h + 16);
  e.data = at + ENTRY_HEADER_SIZE;
  e.data_available = available - ENTRY_HEADER_SIZE;
  if (e.size <= e.data_available) {
    e.data_result = 0;
  } else {
    e.data_result = r.ended ? ERROR_HANDLE_EOF : ERROR_READ_FAULT;
  }
  return e;
}

// The extracted file holds the entry's data when complete, else a prefix of what was decoded.
void CheckOutput(const Reference& r, const ModelEntry& e, DWORD result, const std::string& path) {
  const std::vector<uint8_t> got = qmbtest::ReadBytes(path);
  const size_t whole = static_cast<size_t>(e.size <= e.data_available ? e.size : e.data_available);
  FUZZ_CHECK(got.size() <= whole);
  if (result == 0) FUZZ_CHECK(got.size() == whole);
  FUZZ_CHECK(std::equal(got.begin(), got.end(), r.out.begin() + e.data));
  remove(path.c_str());
}

void Walk(const Reference& r, const std::u16string& container, const std::string& output,
          unsigned extract_mask) {
  ContainerReader* reader = ReaderCreate();
  FUZZ_CHECK(reader != nullptr);
  const DWORD open = ReaderOpen(reader, container.c_str(), 0);
  FUZZ_CHECK(open == r.open);
  if (open == 0) {
    const std::u16string wide_output = qmbtest::WideFromUtf8(output);
    size_t at = 0;
    int extracted = 0;
    for (unsigned index = 0;; ++index) {
      const ModelEntry e = EntryAt(r, at);
      EntryHeader header;
      const DWORD result = ReaderReadEntryHeader(reader, &header);
      FUZZ_CHECK(result == e.header_result);
      if (result == ERROR_READ_FAULT) {
        // Short of a header: at the end marker the decoder is finished, and only there.
        FUZZ_CHECK((reader->Decoder->Phase == DECODER_FINISHED) == r.ended);
      }
      if (result != 0) break;
      FUZZ_CHECK(ReadLe64(header.EntryId) == e.id && ReadLe64(header.DataSize) == e.size);
      DWORD data_result;
      if (extracted < kMaxExtracted && ((extract_mask >> (index % 8)) & 1)) {
        ++extracted;
        data_result = ReaderExtractEntry(reader, &header, wide_output.c_str());
        CheckOutput(r, e, data_result, output);
      } else {
        data_result = ReaderSkipEntry(reader, &header);
      }
      FUZZ_CHECK(data_result == e.data_result);
      if (data_result != 0) break;
      at = e.data + static_cast<size_t>(e.size);
    }
  }
  FUZZ_CHECK(ReaderDestroy(reader) == 0);
}

void Engine(const Reference& r, const std::u16string& container, const std::string& output) {
  DWORD expected = r.open;
  ModelEntry found;
  if (expected == 0) {
    size_t at = 0;
    for (;;) {
      const ModelEntry e = EntryAt(r, at);
      if (e.header_result != 0) {
        expected = e.header_result;
        break;
      }
      if (e.id == ENGINE_ENTRY_ID) {
        expected = e.data_result;
        found = e;
        break;
      }
      if (e.data_result != 0) {
        expected = e.data_result;
        break;
      }
      at = e.data + static_cast<size_t>(e.size);
    }
  }
  const DWORD result = ExtractEngine(container.c_str(), 0, ENGINE_ENTRY_ID_LOW,
                                     ENGINE_ENTRY_ID_HIGH, qmbtest::WideFromUtf8(output).c_str());
  FUZZ_CHECK(result == expected);
  if (found.data != 0) {
    CheckOutput(r, found, result, output);
  } else {
    FILE* f = fopen(output.c_str(), "rb");  // nothing was created
    FUZZ_CHECK(f == nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmbfuzz::SetUp(kHeapBlockLimit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = qmbfuzz::ScratchDir() + "/container.bin";
  static const std::string output = qmbfuzz::ScratchDir() + "/entry.bin";
  static const std::u16string wide_path = qmbtest::WideFromUtf8(path);
  const std::vector<uint8_t> file(data, data + size);
  const Reference r = Decode(file);
  if (r.too_big) return 0;
  FUZZ_CHECK(qmbtest::WriteBytes(path, data, size));

  const qmbfuzz::HostHoldings before = qmbfuzz::HostHoldings::Now();
  Walk(r, wide_path, output, static_cast<unsigned>(size * 0x9E3779B1u >> 24));
  FUZZ_CHECK(qmbfuzz::HostHoldings::Now() == before);
  Engine(r, wide_path, output);
  FUZZ_CHECK(qmbfuzz::HostHoldings::Now() == before);
  return 0;
}
