// Decode throughput of liblzma's raw LZMA1 decoder, as the launcher sets it up (lc 3, lp 0, pb 2,
// a 64 MiB dictionary unless told otherwise). A hosted benchmark program, not part of the core.
//
//   lzma_decode_bench FILE [ROUNDS [DICT_MIB]]
//
// FILE is a raw LZMA1 stream with an end marker (xz --format=raw --lzma1=...). The whole file is
// read into memory first; every round then decodes it with one decoder (set up again per round by
// lzma_raw_decoder, which keeps its allocations) into one reused 1 MiB output buffer. The first
// round is untimed: it warms the caches and computes the CRC32 of the output, which later rounds
// must reproduce in length. Prints one line: the library version, sizes, CRC32, and the median,
// best and worst throughput of the timed rounds in MB/s (10^6 bytes of output per second).
// Exit status 0 on success, 1 on bad arguments, 2 when the file cannot be read, 3 when decoding
// fails.
#include <lzma.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace {

constexpr size_t kOutSize = 1 << 20;

// Seconds on a monotonic clock: QueryPerformanceCounter on Windows.
double Now() {
#ifdef _WIN32
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
#else
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
}

bool ReadWhole(const char* path, std::vector<uint8_t>* data) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    data->insert(data->end(), chunk, chunk + got);
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// Decodes `in` whole. Adds the output length to *produced and, when crc is not null, folds the
// output into *crc. Returns LZMA_STREAM_END on success, else liblzma's error (LZMA_BUF_ERROR when
// the input ends before the end marker).
lzma_ret DecodeAll(lzma_stream* stream, const lzma_filter* filters, const std::vector<uint8_t>& in,
                   uint8_t* out, uint64_t* produced, uint32_t* crc) {
  lzma_ret ret = lzma_raw_decoder(stream, filters);
  if (ret != LZMA_OK) return ret;
  stream->next_in = in.data();
  stream->avail_in = in.size();
  for (;;) {
    stream->next_out = out;
    stream->avail_out = kOutSize;
    ret = lzma_code(stream, LZMA_RUN);
    size_t got = kOutSize - stream->avail_out;
    *produced += got;
    if (crc != nullptr) *crc = lzma_crc32(out, got, *crc);
    if (ret != LZMA_OK) return ret;
  }
}

// The median of sorted values: the middle one, or the mean of the two middle ones.
double Median(const std::vector<double>& sorted) {
  size_t half = sorted.size() / 2;
  return sorted.size() % 2 != 0 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: lzma_decode_bench FILE [ROUNDS [DICT_MIB]]\n");
    return 1;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  int dict_mib = argc > 3 ? std::atoi(argv[3]) : 64;
  if (rounds < 1 || rounds > 1000 || dict_mib < 1 || dict_mib > 1536) {
    std::fprintf(stderr, "lzma_decode_bench: ROUNDS must be 1..1000, DICT_MIB 1..1536\n");
    return 1;
  }
  std::vector<uint8_t> in;
  if (!ReadWhole(argv[1], &in)) {
    std::fprintf(stderr, "lzma_decode_bench: cannot read %s\n", argv[1]);
    return 2;
  }

  lzma_options_lzma options{};
  options.dict_size = static_cast<uint32_t>(dict_mib) << 20;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<uint8_t> out(kOutSize);
  lzma_stream stream = LZMA_STREAM_INIT;

  uint64_t size = 0;
  uint32_t crc = 0;
  lzma_ret ret = DecodeAll(&stream, filters, in, out.data(), &size, &crc);
  if (ret != LZMA_STREAM_END || stream.avail_in != 0) {
    std::fprintf(stderr, "lzma_decode_bench: decoding failed (%d, %zu bytes left)\n",
                 static_cast<int>(ret), static_cast<size_t>(stream.avail_in));
    lzma_end(&stream);
    return 3;
  }

  std::vector<double> rates;
  for (int round = 0; round < rounds; ++round) {
    uint64_t produced = 0;
    double start = Now();
    ret = DecodeAll(&stream, filters, in, out.data(), &produced, nullptr);
    double seconds = Now() - start;
    if (ret != LZMA_STREAM_END || produced != size) {
      std::fprintf(stderr, "lzma_decode_bench: round %d gave %d after %" PRIu64 " bytes\n", round,
                   static_cast<int>(ret), produced);
      lzma_end(&stream);
      return 3;
    }
    rates.push_back(static_cast<double>(size) / seconds / 1e6);
  }
  lzma_end(&stream);

  std::sort(rates.begin(), rates.end());
  std::printf("liblzma %s: %" PRIu64 " bytes from %zu, crc32 %08" PRIx32
              ", %d rounds, median %.1f MB/s (best %.1f, worst %.1f)\n",
              lzma_version_string(), size, in.size(), crc, rounds, Median(rates), rates.back(),
              rates.front());
  return 0;
}
