// A Windows executable without any C runtime that decodes a small raw LZMA1 stream with the
// launcher's liblzma and our heap helpers. Its import table shows what the core pulls in; its exit
// code is 0 when the decoded text is right, else the step that failed.
#include <lzma.h>

#include "base/base.h"
#include "base/bytes.h"

namespace {

// "freestanding probe: liblzma raw LZMA1 decoder" as raw LZMA1 (lc 3, lp 0, pb 2, 4 KiB
// dictionary) with an end marker.
const unsigned char kStream[] = {0x00, 0x33, 0x1c, 0x88, 0xe0, 0xec, 0xe5, 0x85, 0x8c, 0xe1, 0xa3,
                                 0xc5, 0xc5, 0x90, 0xd7, 0xc6, 0xfb, 0xe2, 0x8c, 0x35, 0x21, 0xf5,
                                 0xcf, 0x9f, 0xb3, 0x39, 0x0c, 0xbc, 0x6b, 0xe2, 0x77, 0x1a, 0x32,
                                 0x43, 0xdd, 0xd2, 0xf5, 0xf8, 0xd9, 0x76, 0xb7, 0x88, 0x01, 0xed,
                                 0x84, 0xd5, 0x6d, 0x1f, 0xe3, 0xff, 0xff, 0x4c, 0x3c, 0x00, 0x00};
const char kText[] = "freestanding probe: liblzma raw LZMA1 decoder";

void* LzmaAlloc(void*, size_t count, size_t size) {
  if (size != 0 && count > 0xFFFFFFFFu / size) return nullptr;
  return MemAlloc(static_cast<DWORD>(count * size));
}
void LzmaFree(void*, void* block) { MemFree(block); }

UINT Probe() {
  lzma_allocator allocator = {LzmaAlloc, LzmaFree, nullptr};
  lzma_options_lzma options;
  BytesFill(&options, 0, sizeof options);
  options.dict_size = 4096;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &allocator;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return 1;
  unsigned char out[64];
  stream.next_in = kStream;
  stream.avail_in = sizeof kStream;
  stream.next_out = out;
  stream.avail_out = sizeof out;
  lzma_ret ret = lzma_code(&stream, LZMA_RUN);
  size_t produced = sizeof out - stream.avail_out;
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) return 2;
  if (produced != sizeof kText - 1 || BytesCompare(out, kText, produced) != 0) return 3;
  return 0;
}

}  // namespace

extern "C" __attribute__((force_align_arg_pointer)) void __stdcall ProbeMain() {
  ExitProcess(Probe());
}
