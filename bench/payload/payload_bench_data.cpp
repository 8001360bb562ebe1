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
#include "support/test_bytes.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

qmbtest::Tree TreeOf(bool code) {
  qmbtest::Tree tree;
  tree.folders = {{"bin"}, {"data"}};
  const size_t sizes[] = {20 * kMiB, 8 * kMiB, 2 * kMiB, 512 * 1024, 64 * 1024, 100, 0};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const std::string name = (i % 2 ? "bin/file" : "data/file") + std::to_string(i);
    tree.files.push_back({name, code ? qmbtest::CodeLikeBytes(sizes[i], 10 + i)
                                     : qmbtest::NoiseBytes(sizes[i], 10 + i)});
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
