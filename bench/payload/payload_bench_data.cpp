// The data of the payload benchmark (host build): two setup files of the same tree shape, one of
// code-like text (compresses to about a fifth) and one of random bytes (does not compress), each
// about 31 MiB in seven files of 0 bytes to 20 MiB under two folders.
//   payload_bench_data DIR            writes DIR/code.exe and DIR/random.exe
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/payload_setup.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

Bytes CodeLike(size_t size, uint32_t seed) {
  static const char* words[] = {"int ",   "return ", "if (",    ") {\n", "}\n",
                                "value",  "count",   " = ",     ";\n",   "for (i = 0; i < n; ++i)",
                                "0x",     "42",      "buffer[", "]",     "static ",
                                "const ", "struct ", "->",      "  "};
  Bytes out;
  out.reserve(size);
  uint32_t x = seed | 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 19];
    while (*w && out.size() < size) out.push_back(static_cast<uint8_t>(*w++));
    if ((x & 0xFF) == 7) {  // now and then a number that does not repeat
      for (int i = 0; i < 6 && out.size() < size; ++i) out.push_back('0' + (x >> (i * 4) & 7));
    }
  }
  return out;
}

Bytes Random(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t x = seed | 1;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

qmbtest::Tree TreeOf(bool code) {
  qmbtest::Tree tree;
  tree.folders = {{"bin"}, {"data"}};
  const size_t sizes[] = {20 * kMiB, 8 * kMiB, 2 * kMiB, 512 * 1024, 64 * 1024, 100, 0};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const std::string name = (i % 2 ? "bin/file" : "data/file") + std::to_string(i);
    tree.files.push_back({name, code ? CodeLike(sizes[i], 10 + i) : Random(sizes[i], 10 + i)});
  }
  return tree;
}

int Prepare(const std::string& dir) {
  fs::create_directories(dir);
  for (bool code : {true, false}) {
    qmbtest::SetupOptions options;
    options.dictionary_size = 16u << 20;
    std::string error;
    const Bytes container = qmbtest::PayloadContainer(TreeOf(code), options, &error);
    if (!error.empty()) {
      fprintf(stderr, "prepare: %s\n", error.c_str());
      return 1;
    }
    if (!qmbtest::WriteBytes(dir + (code ? "/code.exe" : "/random.exe"),
                             qmbtest::SetupFile(container)))
      return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: payload_bench_data DIR\n");
    return 2;
  }
  return Prepare(argv[1]);
}
