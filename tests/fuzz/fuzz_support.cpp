// The fuzz targets' shared helpers (fuzz_support.h).
#include "fuzz/fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "qmb_platform_test.h"
#include "qmb_test_cmdline.h"
#include "qmb_test_heap.h"

namespace qmbfuzz {

void CheckFailed(const char* file, int line, const char* condition) {
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  abort();
}

void SetUp(size_t heap_block_limit) {
  qmbtest::SetCallLogging(false);
  qmbtest::LimitHeapBlock(heap_block_limit);
}

namespace {
void RemoveScratch() {
  std::error_code ec;
  std::filesystem::remove_all(ScratchDir(), ec);
}
}  // namespace

const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "qmbfuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    return templ;
  }();
  static const bool registered = (atexit(&RemoveScratch), true);
  (void)registered;
  return dir;
}

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(size == 0 || fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(fclose(f) == 0);
}

HostHoldings HostHoldings::Now() {
  HostHoldings h;
  h.handles = qmbtest::OpenHandleCount();
  h.blocks = qmbtest::HeapBlockCount();
  h.views = qmbtest::MappedViewCount();
  return h;
}

}  // namespace qmbfuzz
