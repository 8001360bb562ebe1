// Benchmark of the container reader (host build): ExtractEngine against liblzma decoding the same
// stream from memory, peak memory of a 1 GiB extraction, and the cost of reaching the n-th entry.
// bench/container/run.sh drives it (and valgrind for instruction counts) and prints the figures.
//
//   container_bench prepare DIR              build the test containers in DIR (once)
//   container_bench extract FILE ID OUT      one ExtractEngine call, in BenchExtract
//   container_bench plain FILE [LIMIT]       one liblzma decode of FILE's stream (its first LIMIT
//                                            bytes), in BenchPlain
//   container_bench wall FILE ID OUT ROUNDS  interleaved timings of the two, medians, ratio
//   container_bench rss FILE ID OUT          resident memory of one extraction
//   container_bench entries FILE OUT ROUNDS  time to reach each entry of a 10-entry container
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "container/extract.h"
#include "container/format.h"
#include "pack/container_writer.h"
#include "support/files.h"
#include "support/lzma_synth.h"
#include "support/pack_in_memory.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kMiB = size_t{1} << 20;
// Only Rss uses this, as the part of the peak that is put down to the dictionary. It is not read
// from the container, so it must equal the dictionary size that Prepare's containers announce, or
// the differences Rss prints are off.
constexpr uint32_t kDictionary = 64u << 20;

// ExtractEngine and CreateFileW are given UTF-16 strings here. Where c_str() is taken from the
// returned temporary, the pointer holds only until the end of that full expression.
std::u16string Wide(const fs::path& path) { return fs::absolute(path).u16string(); }

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Takes its argument by value, so sorting leaves the caller's order alone. An even count gives the
// mean of the two middle values: {4, 1, 3, 2} gives 2.5. There must be at least one value.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- realistic data: binaries from /usr/bin and text from /usr/share, alternating
// ----------------

bool LooksLikeText(const fs::path& path) {
  // Judges by the first 4096 bytes alone: a file counts as text when they hold no zero byte.
  std::ifstream in(path, std::ios::binary);
  char head[4096];
  in.read(head, sizeof head);
  // A file shorter than the buffer puts the stream in a failed state but still delivers its bytes,
  // so the count decides and not the state. Fewer than 256 bytes are too few to judge and count as
  // not text.
  const std::streamsize n = in.gcount();
  if (n < 256) return false;
  return std::find(head, head + n, '\0') == head + n;
}

std::vector<fs::path> Files(const fs::path& root, bool text, size_t want) {
  std::vector<fs::path> all;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const uintmax_t size = it->file_size();
    // The upper bound of 16 MiB is relied on in RealisticData, whose slack and reserve assume that
    // no single file is larger.
    if (size < 4096 || size > 16 * kMiB) continue;
    all.push_back(it->path());
  }
  // Directory order is arbitrary; sorting makes the same tree give the same choice, and so the
  // same benchmark data.
  std::sort(all.begin(), all.end());
  std::vector<fs::path> chosen;
  size_t total = 0;
  for (const fs::path& path : all) {
    // Tested before a file is added, so the chosen files may exceed `want` by part of the last
    // one, and fall short of it only when the tree has too few.
    if (total >= want) break;
    if (LooksLikeText(path) != text) continue;
    chosen.push_back(path);
    total += fs::file_size(path);
  }
  return chosen;
}

Bytes RealisticData(size_t size) {
  // A kind is picked by the balance below only while it holds no more than half of the data, and
  // one file adds at most 16 MiB. Half plus 16 MiB of each kind is therefore enough for the mix to
  // stay balanced to the end.
  const std::vector<fs::path> binaries = Files("/usr/bin", false, size / 2 + 16 * kMiB);
  const std::vector<fs::path> texts = Files("/usr/share", true, size / 2 + 16 * kMiB);
  Bytes data;
  // The loop adds its last file while data is still below `size`, so it overshoots by at most one
  // file and the vector does not reallocate.
  data.reserve(size + 16 * kMiB);
  size_t b = 0, t = 0, binary_bytes = 0, text_bytes = 0;
  while (data.size() < size && (b < binaries.size() || t < texts.size())) {
    // The kind with fewer bytes so far goes next, a tie going to the binaries, so the first file
    // is a binary. Once one list is used up, the other supplies the rest.
    const bool take_binary =
        t >= texts.size() || (b < binaries.size() && binary_bytes <= text_bytes);
    const Bytes file = qmbtest::ReadBytes(take_binary ? binaries[b++] : texts[t++]);
    (take_binary ? binary_bytes : text_bytes) += file.size();
    data.insert(data.end(), file.begin(), file.end());
  }
  // Cuts the overshoot off. When both lists ran out first, the result stays shorter than asked,
  // which Prepare checks for.
  data.resize(std::min(size, data.size()));
  fprintf(stderr, "  realistic data: %zu binaries, %zu text files, %.0f%% binary\n", b, t,
          100.0 * binary_bytes / (binary_bytes + text_bytes));
  return data;
}

bool Write(const std::vector<qmb::pack::ContainerEntry>& entries, const fs::path& path) {
  qmb::pack::ContainerOptions options;  // properties 0x5D, 64 MiB dictionary
  uint64_t in = 0;
  // Each entry counts 64 bytes beyond its data, the same sum as in Entries. It serves only the
  // printed sizes and rate.
  for (const auto& e : entries) in += 64 + e.data.bytes.size();
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t length = 0;
  const std::string error = qmbtest::WriteContainerFile(entries, options, path.string(), &length);
  if (!error.empty()) {
    fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  const double s = Seconds(std::chrono::steady_clock::now() - t0);
  fprintf(stderr, "  %s: %.1f MiB -> %.1f MiB in %.1f s (writer: %.2f MiB/s)\n",
          path.filename().c_str(), in / double(kMiB), length / double(kMiB), s,
          in / double(kMiB) / s);
  return true;
}

// Takes the data by value and moves it on: a temporary is handed over without a copy, while a
// named vector such as Prepare's `data` is copied and stays usable for the next container.
qmb::pack::ContainerEntry Entry(uint64_t id, Bytes data) {
  qmb::pack::ContainerEntry entry;
  entry.id = id;
  entry.data = qmb::pack::EntryData::Bytes(std::move(data));
  entry.attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
  entry.last_write_time = qmb::pack::FileTimeFromUnix(1700000000, 0);
  return entry;
}

int Prepare(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path s64 = dir / "stream64.qmb", s10 = dir / "stream10.qmb",
                 e10 = dir / "entries10x1m.qmb", huge = dir / "huge1g.qmb";
  // Only the presence of the files is tested, not their contents. If one is missing, all four are
  // built again; after a change to the data or the format the old ones must be deleted by hand.
  if (fs::exists(s64) && fs::exists(s10) && fs::exists(e10) && fs::exists(huge)) return 0;
  fprintf(stderr, "preparing the benchmark containers in %s (once)\n", dir.c_str());
  const Bytes data = RealisticData(64 * kMiB);
  if (data.size() < 64 * kMiB) {
    fprintf(stderr, "not enough files for 64 MiB of data\n");
    return 1;
  }
  if (!Write({Entry(ENGINE_ENTRY_ID, data)}, s64)) return 1;
  if (!Write({Entry(ENGINE_ENTRY_ID, Bytes(data.begin(), data.begin() + 10 * kMiB))}, s10))
    return 1;
  std::vector<qmb::pack::ContainerEntry> ten;
  for (uint64_t k = 1; k <= 10; ++k) {
    // Entry k gets the k-th MiB of the data: k = 3 takes the bytes from 2 MiB up to 3 MiB. Entries
    // relies on the ids 1 to 10 standing in this order with equal sizes.
    const auto from = data.begin() + static_cast<ptrdiff_t>((k - 1) * kMiB);
    ten.push_back(Entry(k, Bytes(from, from + static_cast<ptrdiff_t>(kMiB))));
  }
  if (!Write(ten, e10)) return 1;

  // 1 GiB of periodic data, made symbol by symbol; the container announces a 64 MiB dictionary.
  qmbtest::LzmaSynth synth;
  const uint64_t size = uint64_t{1} << 30;
  // The entry itself is empty and the real size is passed separately, so the 1 GiB never has to
  // exist in memory.
  const auto header = qmb::pack::EntryHeaderBytes(Entry(ENGINE_ENTRY_ID, {}), size);
  synth.Literals(header.data(), header.size());
  const Bytes period(data.begin(), data.begin() + 65521);
  synth.Literals(period);
  // The distance equals the length of the period, so each byte repeats the one 65521 bytes before
  // it. With the literals already written, 1073741824 - 65521 = 1073676303 bytes remain to be made
  // this way.
  synth.Repeat(static_cast<uint32_t>(period.size()), size - period.size());
  const Bytes stream = synth.Finish();
  qmb::pack::ContainerOptions options;
  std::array<uint8_t, CONTAINER_STREAM_OFFSET> prefix{};
  qmb::pack::ContainerPrefix(
      options, static_cast<uint32_t>(CONTAINER_STREAM_OFFSET + stream.size()), &prefix);
  std::ofstream out(huge, std::ios::binary);
  out.write(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  out.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
  return out ? 0 : 1;
}

// ---- the measured calls
// ---------------------------------------------------------------------------

uint64_t ParseId(const char* text) { return strtoull(text, nullptr, 16); }

// Not inlined and with C linkage, so that the call stays a function of its own under a plain name
// and a profiler can count its instructions apart from the set-up around it.
extern "C" __attribute__((noinline)) DWORD BenchExtract(const char16_t* file, uint64_t id,
                                                        const char16_t* out) {
  // The id travels as two halves, the low one first: 0x100000002 becomes 2 and 1.
  return ExtractEngine(file, 0, static_cast<DWORD>(id), static_cast<DWORD>(id >> 32), out);
}

// liblzma alone: the container's stream from memory into one reused 1 MiB buffer; with `out`,
// each buffer is also written to that new file in 64 KiB WriteFile calls, as an extraction writes.
// With `limit`, it stops once that many bytes have come (the bytes an extraction decodes to reach
// the end of a given entry).
extern "C" __attribute__((noinline)) uint64_t BenchPlain(const uint8_t* container, size_t size,
                                                         uint8_t* buffer,
                                                         const char16_t* out = nullptr,
                                                         uint64_t limit = UINT64_MAX) {
  lzma_options_lzma options = {};
  // One byte packs the three parameters as (pb * 5 + lp) * 9 + lc. For 0x5D, which is 93: lc = 93
  // % 9 = 3, lp = (93 % 45) / 9 = 0, pb = 93 / 45 = 2. The raw decoder finds none of this in the
  // stream itself, so it must be set here.
  const uint8_t props = container[72];
  options.lc = props % 9;
  options.lp = (props % 45) / 9;
  options.pb = props / 45;
  options.dict_size = ReadLe32(container + 73);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return 0;
  stream.next_in = container + CONTAINER_STREAM_OFFSET;
  // The whole stream is offered at once, so the loop below never refills the input and only renews
  // the output buffer.
  stream.avail_in = size - CONTAINER_STREAM_OFFSET;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (out != nullptr) {
    // CREATE_NEW fails when the file exists, so a caller that passes `out` must remove an earlier
    // one first, as Wall does.
    file = CreateFileW(out, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
  }
  uint64_t total = 0;
  lzma_ret ret = LZMA_OK;
  bool written = true;
  while (ret == LZMA_OK && written && total < limit) {
    stream.next_out = buffer;
    // The room offered never passes the limit: with a limit of 1.5 MiB the second round offers 512
    // KiB. The same bound is worked out again for `made`, which must happen before `total`
    // changes.
    stream.avail_out = static_cast<size_t>(std::min<uint64_t>(kMiB, limit - total));
    ret = lzma_code(&stream, LZMA_RUN);
    const size_t made =
        static_cast<size_t>(std::min<uint64_t>(kMiB, limit - total)) - stream.avail_out;
    total += made;
    // Skipped altogether without an output file. A write that takes fewer bytes than asked counts
    // as a failure and ends both loops.
    for (size_t at = 0; file != INVALID_HANDLE_VALUE && at < made && written; at += 65536) {
      DWORD done = 0;
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(65536, made - at));
      written = WriteFile(file, buffer + at, piece, &done, nullptr) && done == piece;
    }
  }
  lzma_end(&stream);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  // Zero means failure. Stopping at the limit is a success although the decoder has not seen the
  // end of the stream.
  return (ret == LZMA_STREAM_END || total == limit) && written ? total : 0;
}

int Extract(const char* file, const char* id, const char* out) {
  std::error_code error;
  fs::remove(out, error);
  const DWORD result = BenchExtract(Wide(file).c_str(), ParseId(id), Wide(out).c_str());
  if (result != 0) fprintf(stderr, "ExtractEngine: %lu\n", static_cast<unsigned long>(result));
  return result == 0 ? 0 : 1;
}

int Plain(const char* file, const char* limit) {
  // The container is read before the call, so that BenchPlain itself covers decoding and no file
  // reading. The buffer must hold 1 MiB, the most that BenchPlain offers the decoder at a time.
  const Bytes container = qmbtest::ReadBytes(file);
  Bytes buffer(kMiB);
  // The limit is decimal, unlike the ids, which ParseId reads as hexadecimal.
  const uint64_t most = limit != nullptr ? strtoull(limit, nullptr, 10) : UINT64_MAX;
  return BenchPlain(container.data(), container.size(), buffer.data(), nullptr, most) ? 0 : 1;
}

int Wall(const char* file, const char* id_text, const char* out, int rounds) {
  const Bytes container = qmbtest::ReadBytes(file);
  Bytes buffer(kMiB);
  const std::u16string wide_file = Wide(file), wide_out = Wide(out);
  const uint64_t id = ParseId(id_text);
  // Three contenders, their order rotating from round to round.
  std::vector<double> times[3];
  uint64_t decoded = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < 3; ++turn) {
      // Round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1. A slow drift of the
      // machine thus falls on all three alike, most evenly when the rounds are a multiple of
      // three.
      const int which = (turn + r) % 3;
      std::error_code error;
      // Done before the clock starts, so the removal is not timed.
      fs::remove(out, error);
      const auto t0 = std::chrono::steady_clock::now();
      if (which == 0) {
        if (BenchExtract(wide_file.c_str(), id, wide_out.c_str()) != 0) return 1;
      } else {
        // No limit is given, so this is the length of the whole decoded stream. ExtractEngine's
        // MiB/s is worked out from it too, which fits when the entry asked for is the last in the
        // stream.
        decoded = BenchPlain(container.data(), container.size(), buffer.data(),
                             which == 2 ? wide_out.c_str() : nullptr);
        if (decoded == 0) return 1;
      }
      times[which].push_back(Seconds(std::chrono::steady_clock::now() - t0));
    }
  }
  std::error_code error;
  fs::remove(out, error);
  const double mib = decoded / double(kMiB);
  const char* names[3] = {"ExtractEngine", "liblzma from memory", "liblzma + WriteFile"};
  double medians[3];
  printf("  entry stream %.1f MiB, %d interleaved rounds\n", mib, rounds);
  for (int i = 0; i < 3; ++i) {
    medians[i] = Median(times[i]);
    printf("  %-22s median %.3f s  %6.1f MiB/s  (min %.3f, max %.3f)\n", names[i], medians[i],
           mib / medians[i], *std::min_element(times[i].begin(), times[i].end()),
           *std::max_element(times[i].begin(), times[i].end()));
  }
  // Both handle the same bytes, so the throughput ratio is the inverse ratio of the times: 1.9 s
  // for liblzma against 2.0 s for ExtractEngine gives 0.95.
  printf("  throughput ratio ExtractEngine / liblzma from memory: %.3f (target >= 0.95)\n",
         medians[1] / medians[0]);
  printf("  throughput ratio ExtractEngine / liblzma + the same writes: %.3f\n",
         medians[2] / medians[0]);
  return 0;
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // The extra 1 skips the colon after the name; strtol then passes over the blanks and stops at
    // the unit.
    if (line.compare(0, n, field) == 0) return strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

int Rss(const char* file, const char* id, const char* out) {
  std::error_code error;
  fs::remove(out, error);
  // Converted before the first measurement, so these strings are not counted as the extraction's
  // memory.
  const std::u16string wide_file = Wide(file), wide_out = Wide(out);
  const long before = StatusKiB("VmRSS");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so the reset has been written before VmHWM is read.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long reset = StatusKiB("VmHWM");
  const auto t0 = std::chrono::steady_clock::now();
  const DWORD result = BenchExtract(wide_file.c_str(), ParseId(id), wide_out.c_str());
  const double s = Seconds(std::chrono::steady_clock::now() - t0);
  const long peak = StatusKiB("VmHWM");
  // Must come before the file is removed. The result is looked at only after that, so a failed run
  // leaves no output behind either.
  const uintmax_t size = fs::file_size(out, error);
  fs::remove(out, error);
  if (result != 0) return 1;
  const double dict = kDictionary / 1024.0;
  printf("  entry of %.0f MiB extracted in %.1f s, dictionary %.0f MiB\n", size / double(kMiB), s,
         dict / 1024);
  printf(
      "  resident before the call %ld KiB (peak reset to %ld KiB); peak during the call %ld KiB\n",
      before, reset, peak);
  // With 4000 KiB before and a peak of 71000 KiB, the call added 67000 KiB or 65.4 MiB; less the
  // dictionary's 65536 KiB, 1.43 MiB remain.
  printf(
      "  the extraction's own peak: %.1f MiB = dictionary + %.2f MiB (target: below dictionary + 2 "
      "MiB)\n",
      (peak - before) / 1024.0, (peak - before - dict) / 1024.0);
  printf("  the whole process's peak:  %.1f MiB = dictionary + %.2f MiB\n", peak / 1024.0,
         (peak - dict) / 1024.0);
  return 0;
}

int Entries(const char* file, const char* out, int rounds) {
  const std::u16string wide_file = Wide(file), wide_out = Wide(out);
  std::vector<double> medians;
  printf("  %-5s %-16s %-10s %-8s %s\n", "entry", "bytes decoded", "median s", "x first",
         "bytes x first");
  // The entries lie one after another in a single stream, so reaching the end of entry k means
  // decoding k times this much: 3145920 bytes for k = 3.
  const double entry_bytes = 64 + 1.0 * kMiB;
  for (uint64_t k = 1; k <= 10; ++k) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      std::error_code error;
      fs::remove(out, error);
      const auto t0 = std::chrono::steady_clock::now();
      if (BenchExtract(wide_file.c_str(), k, wide_out.c_str()) != 0) return 1;
      times.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    }
    medians.push_back(Median(times));
    // The last two columns are meant to be compared: where the time ratio follows the byte ratio
    // k, the cost grows in proportion to the bytes decoded.
    printf("  %-5llu %-16.0f %-10.4f %-8.2f %.2f\n", static_cast<unsigned long long>(k),
           k * entry_bytes, medians.back(), medians.back() / medians.front(),
           static_cast<double>(k));
  }
  // Least squares: time = a + b * bytes decoded.
  double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  for (size_t i = 0; i < medians.size(); ++i) {
    const double x = (i + 1) * entry_bytes / kMiB, y = medians[i];
    sx += x, sy += y, sxx += x * x, sxy += x * y, syy += y * y;
  }
  const double n = static_cast<double>(medians.size());
  // The slope b is the time per MiB, and the intercept a is the part of a call that does not
  // depend on the position of the entry. The divisor is not zero, since ten different x values are
  // always present here.
  const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx), a = (sy - b * sx) / n;
  const double r = (n * sxy - sx * sy) / std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
  printf("  fit: time = %.4f s + %.4f s per MiB decoded, r^2 = %.4f\n", a, b, r * r);
  std::error_code error;
  fs::remove(out, error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A mode is taken only with its exact number of arguments; anything else ends in the usage line
  // and exit code 2. ROUNDS has to be at least 1, because Median needs a value.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 3) return Prepare(argv[2]);
  if (mode == "extract" && argc == 5) return Extract(argv[2], argv[3], argv[4]);
  if (mode == "plain" && (argc == 3 || argc == 4))
    return Plain(argv[2], argc == 4 ? argv[3] : nullptr);
  if (mode == "wall" && argc == 6) return Wall(argv[2], argv[3], argv[4], atoi(argv[5]));
  if (mode == "rss" && argc == 5) return Rss(argv[2], argv[3], argv[4]);
  if (mode == "entries" && argc == 5) return Entries(argv[2], argv[3], atoi(argv[4]));
  fprintf(stderr, "usage: see the head of bench/container/container_bench.cpp\n");
  return 2;
}
