// Benchmark of the payload library's install: PayloadInstall (every digest computed and checked,
// staging folder, commit) against a bare decode of the same container to files with the container
// reader (ReaderExtractEntry, no digest), in the same run, interleaved, medians. Both builds: the
// Windows one runs under Wine. bench/payload/run.sh makes the data and prints the figures.
//
//   payload_bench SETUP OUT ROUNDS   the two timings and their ratio
// (payload_bench_data, host build, makes the setup files.)
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "container/extract.h"
#include "container/reader.h"
#include "container/section.h"
#include "payload/payload.h"
#include "support/files.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The bare decode: every entry after the manifest to OUT/<n>.bin, no digest.
bool Bare(const std::string& setup, const std::string& out, uint64_t* bytes) {
  const Bytes head = qmbtest::ReadBytes(setup);
  DWORD offset = 0;
  if (FindImageSection(head.data(), 4096, ARCH_SECTION_NAME, &offset) != kSectionFound)
    return false;
  ContainerReader* reader = ReaderCreate();
  if (ReaderOpen(reader, qmbtest::WidePath(setup).c_str(), offset) != 0) return false;
  fs::create_directories(out);
  EntryHeader header;
  for (int n = 0;; ++n) {
    const DWORD error = ReaderReadEntryHeader(reader, &header);
    if (error != 0) break;  // the end marker where a header would be
    if (n == 0) {
      ReaderSkipEntry(reader, &header);  // the manifest
      continue;
    }
    *bytes += ReadLe64(header.DataSize);
    if (ReaderExtractEntry(reader, &header,
                           qmbtest::WidePath(out + "/" + std::to_string(n) + ".bin").c_str()) !=
        0) {
      ReaderDestroy(reader);
      return false;
    }
  }
  ReaderDestroy(reader);
  return true;
}

bool Install(const std::string& setup, const std::string& out) {
  Payload* payload = nullptr;
  if (PayloadOpen(qmbtest::WidePath(setup).c_str(), &payload) != 0) return false;
  const DWORD error = PayloadInstall(payload, qmbtest::WidePath(out).c_str(), nullptr);
  PayloadClose(payload);
  if (error != 0) fprintf(stderr, "install: %lu\n", static_cast<unsigned long>(error));
  return error == 0;
}

int Run(const std::string& setup, const std::string& out, int rounds) {
  std::vector<double> bare, install;
  uint64_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    std::error_code ec;
    fs::remove_all(out, ec);
    auto t0 = std::chrono::steady_clock::now();
    bytes = 0;
    if (!Bare(setup, out + "-bare", &bytes)) return 1;
    auto t1 = std::chrono::steady_clock::now();
    if (!Install(setup, out)) return 1;
    auto t2 = std::chrono::steady_clock::now();
    fs::remove_all(out + "-bare", ec);
    fs::remove_all(out, ec);
    bare.push_back(Seconds(t1 - t0));
    install.push_back(Seconds(t2 - t1));
  }
  const double b = Median(bare), i = Median(install), mb = bytes / 1e6;
  printf("  bare decode to files   %7.3f s  %7.1f MB/s\n", b, mb / b);
  printf("  install with digests   %7.3f s  %7.1f MB/s\n", i, mb / i);
  printf("  ratio install / bare throughput: %.3f (target >= 0.90)\n", b / i);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) return Run(argv[1], argv[2], atoi(argv[3]));
  fprintf(stderr, "usage: payload_bench SETUP OUT ROUNDS\n");
  return 2;
}
