// The fuzz targets' shared helpers (fuzz_support.h).
#include "fuzz/fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>

#include "qmb_platform_test.h"
#include "qmb_test_cmdline.h"
#include "qmb_test_heap.h"
#include "support/temp_dir.h"

namespace qmbfuzz {

void CheckFailed(const char* file, int line, const char* condition) {
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  // abort raises SIGABRT, which libFuzzer reports as a crash and keeps the input for; a plain
  // return would break the [[noreturn]] promise.
  abort();
}

void SetUp(size_t heap_block_limit) {
  qmbtest::SetCallLogging(false);
  // kNoHeapLimit needs no case of its own: it is the largest size_t, so no block can exceed it.
  qmbtest::LimitHeapBlock(heap_block_limit);
}

const std::string& ScratchDir() {
  static const qmbtest::TempDir dir;  // removed with the static objects at exit
  // Runs on every call, though the folder is made only on the first.
  FUZZ_CHECK(!dir.path().empty());
  return dir.path();
}

// The counts are read one after another, not atomically, so a thread taking or releasing handles
// meanwhile would skew a comparison.
HostHoldings HostHoldings::Now() {
  HostHoldings h;
  h.handles = qmbtest::OpenHandleCount();
  h.blocks = qmbtest::HeapBlockCount();
  h.views = qmbtest::MappedViewCount();
  return h;
}

}  // namespace qmbfuzz
