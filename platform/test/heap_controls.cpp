// Test controls of the host layer's process heap (qmb_test_heap.h) and the live-block count of
// qmb_platform_test.h.
#include "qmb_platform_test.h"
#include "qmb_test_heap.h"
#include "state.h"

namespace qmbtest {

static_assert(kNoBlockLimit == qmbplat::kNoBlockLimit, "one value for no limit");

size_t HeapBlockCount() {
  std::lock_guard<std::mutex> guard(qmbplat::Heap().lock);
  return qmbplat::Heap().blocks.size();
}

size_t HeapBytes() {
  std::lock_guard<std::mutex> guard(qmbplat::Heap().lock);
  return qmbplat::Heap().bytes;
}

size_t HeapPeakBytes() {
  std::lock_guard<std::mutex> guard(qmbplat::Heap().lock);
  return qmbplat::Heap().peak;
}

void ResetHeapPeak() {
  std::lock_guard<std::mutex> guard(qmbplat::Heap().lock);
  qmbplat::Heap().peak = qmbplat::Heap().bytes;
}

void LimitHeapBlock(size_t bytes) {
  std::lock_guard<std::mutex> guard(qmbplat::Heap().lock);
  qmbplat::Heap().block_limit = bytes;
}

}  // namespace qmbtest
