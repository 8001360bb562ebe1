// launch_bench_data: the inputs of the launch-time benchmark (bench/launch/run.sh) that no other
// tool makes. Host build.
//
//   launch_bench_data random SEED BYTES OUT
//       BYTES pseudo-random bytes (splitmix64 from SEED), the same for the same SEED.
//   launch_bench_data code BYTES OUT PE...
//       BYTES of machine code: the raw data of the code sections of the given 32-bit PE files,
//       each file once, in the order given; fails when they hold fewer bytes.
//   launch_bench_data place-payload IN OUT page|off-page
//       a copy of the setup executable IN whose `.qmbarch` raw data start at a multiple of
//       0x1000 in the file (page) or at one that is not (off-page): zeros are put in front of the
//       section where needed and its PointerToRawData and the PE checksum are set. Nothing else
//       moves; the virtual layout stays as it is. IN must end with that section's raw data.
//   launch_bench_data checksum FILE
//       sets the PE checksum of FILE, a PE file, to that of its bytes: a padded engine keeps the
//       checksum of its unpadded form otherwise, and the launcher loads no engine whose checksum
//       does not hold.
// Exits 0 on success, 1 with one line on standard error on failure, 2 for a command line it does
// not take.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pack/pe_checksum.h"
#include "pack/pe_image.h"
#include "pack/setup_image.h"
#include "support/files.h"

namespace {

using qmb::pack::PeImage;

constexpr size_t kPiece = 1u << 20;
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kCodeSection = 0x00000020;  // IMAGE_SCN_CNT_CODE

int Fail(const std::string& text) {
  std::fprintf(stderr, "launch_bench_data: %s\n", text.c_str());
  return 1;
}

bool ParseCount(const char* text, uint64_t* value) {
  char* end = nullptr;
  *value = std::strtoull(text, &end, 0);
  return end != text && *end == 0;
}

uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int Random(uint64_t seed, uint64_t bytes, const char* out_path) {
  FILE* out = std::fopen(out_path, "wb");
  if (out == nullptr) return Fail(std::string("cannot write ") + out_path);
  std::vector<uint8_t> piece(kPiece);
  uint64_t state = seed;
  for (uint64_t done = 0; done < bytes;) {
    for (size_t i = 0; i < kPiece; i += 8) {
      const uint64_t v = SplitMix(&state);
      std::memcpy(&piece[i], &v, 8);
    }
    const size_t n = bytes - done < kPiece ? static_cast<size_t>(bytes - done) : kPiece;
    if (std::fwrite(piece.data(), 1, n, out) != n) break;
    done += n;
  }
  return std::fclose(out) == 0 ? 0 : Fail(std::string("cannot write ") + out_path);
}

int Code(uint64_t bytes, const char* out_path, char** files, int count) {
  std::vector<uint8_t> code;
  for (int i = 0; i < count && code.size() < bytes; ++i) {
    const std::vector<uint8_t> file = qmbtest::ReadBytes(files[i]);
    PeImage image;
    if (file.empty()) return Fail(std::string("cannot read ") + files[i]);
    if (!qmb::pack::ParsePe(file, &image).empty()) continue;  // not a 32-bit PE file: skipped
    for (const auto& section : image.sections) {
      if (!(section.characteristics & kCodeSection)) continue;
      uint64_t size = section.size_of_raw_data;
      if (section.virtual_size != 0 && section.virtual_size < size) size = section.virtual_size;
      const uint64_t at = section.pointer_to_raw_data;
      if (at > file.size() || size > file.size() - at) continue;
      code.insert(code.end(), file.begin() + at, file.begin() + at + size);
    }
  }
  if (code.size() < bytes) {
    return Fail("the files hold " + std::to_string(code.size()) + " bytes of code, " +
                std::to_string(bytes) + " wanted");
  }
  FILE* out = std::fopen(out_path, "wb");
  if (out == nullptr) return Fail(std::string("cannot write ") + out_path);
  const bool written = std::fwrite(code.data(), 1, bytes, out) == bytes;
  return std::fclose(out) == 0 && written ? 0 : Fail(std::string("cannot write ") + out_path);
}

int PlacePayload(const char* in_path, const char* out_path, bool page) {
  qmb::pack::SetupImage image;
  std::string error = qmb::pack::OpenSetupImage(in_path, &image);
  if (!error.empty()) return Fail(error);
  const qmb::pack::PeSection* arch = image.PayloadSection();
  if (arch == nullptr) return Fail(std::string(in_path) + " has no .qmbarch section");
  const uint64_t from = arch->pointer_to_raw_data;
  if (from < image.head.size() || from + arch->size_of_raw_data != image.file_size) {
    return Fail(std::string(in_path) + ": .qmbarch is not the last thing in the file");
  }
  uint64_t to = from;
  if (page)
    to = (from + kPage - 1) / kPage * kPage;
  else if (from % kPage == 0)
    to = from + image.pe.file_alignment;
  if (to > 0xFFFFFFFFull - arch->size_of_raw_data)
    return Fail("the result would not fit 32-bit offsets");

  // The head (everything in front of the section) with the new PointerToRawData.
  std::vector<uint8_t> head;
  error = qmb::pack::ReadFileRange(in_path, 0, static_cast<size_t>(from), &head);
  if (!error.empty()) return Fail(error);
  const uint32_t pointer = static_cast<uint32_t>(to);
  std::memcpy(&head[arch->header_offset + 20], &pointer, 4);
  std::memset(&head[image.pe.checksum_offset], 0, 4);

  FILE* in = std::fopen(in_path, "rb");
  FILE* out = std::fopen(out_path, "wb");
  if (in == nullptr || out == nullptr)
    return Fail(std::string("cannot open ") + (in ? out_path : in_path));
  qmb::pack::PeChecksumSum sum;
  sum.Add(0, head.data(), head.size());
  bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
  const std::vector<uint8_t> zeros(static_cast<size_t>(to - from));
  ok = ok && std::fwrite(zeros.data(), 1, zeros.size(), out) == zeros.size();
  std::vector<uint8_t> piece(kPiece);
  ok = ok && std::fseek(in, static_cast<long>(from), SEEK_SET) == 0;
  for (uint64_t at = to; ok && at < to + arch->size_of_raw_data;) {
    const size_t n = std::fread(piece.data(), 1, kPiece, in);
    if (n == 0) break;
    sum.Add(at, piece.data(), n);
    ok = std::fwrite(piece.data(), 1, n, out) == n;
    at += n;
  }
  const uint64_t size = to + arch->size_of_raw_data;
  const uint32_t checksum = sum.Finish(size);
  ok = ok && std::ftell(out) == static_cast<long>(size);
  ok = ok && std::fseek(out, static_cast<long>(image.pe.checksum_offset), SEEK_SET) == 0 &&
       std::fwrite(&checksum, 1, 4, out) == 4;
  std::fclose(in);
  ok = std::fclose(out) == 0 && ok;
  return ok ? 0 : Fail(std::string("cannot write ") + out_path);
}

int SetChecksum(const char* path) {
  std::vector<uint8_t> file = qmbtest::ReadBytes(path);
  PeImage image;
  const std::string error = qmb::pack::ParsePe(file, &image);
  if (!error.empty()) return Fail(std::string(path) + ": " + error);
  std::memset(&file[image.checksum_offset], 0, 4);
  qmb::pack::PeChecksumSum sum;
  sum.Add(0, file.data(), file.size());
  const uint32_t checksum = sum.Finish(file.size());
  std::memcpy(&file[image.checksum_offset], &checksum, 4);
  return qmbtest::WriteBytes(path, file) ? 0 : Fail(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  uint64_t a = 0, b = 0;
  if (command == "random" && argc == 5 && ParseCount(argv[2], &a) && ParseCount(argv[3], &b)) {
    return Random(a, b, argv[4]);
  }
  if (command == "code" && argc >= 4 && ParseCount(argv[2], &a))
    return Code(a, argv[3], argv + 4, argc - 4);
  if (command == "place-payload" && argc == 5 &&
      (std::strcmp(argv[4], "page") == 0 || std::strcmp(argv[4], "off-page") == 0)) {
    return PlacePayload(argv[2], argv[3], std::strcmp(argv[4], "page") == 0);
  }
  if (command == "checksum" && argc == 3) return SetChecksum(argv[2]);
  std::fprintf(stderr,
               "usage: launch_bench_data random SEED BYTES OUT\n"
               "       launch_bench_data code BYTES OUT PE...\n"
               "       launch_bench_data place-payload IN OUT page|off-page\n"
               "       launch_bench_data checksum FILE\n");
  return 2;
}
