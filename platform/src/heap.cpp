// Host Win32 layer: the process heap over malloc, with a count of live blocks for leak checks and
// the bytes they hold (now and at most) for memory-bound checks.
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "internal.h"
#include "qmb_test_heap.h"

namespace {

struct HeapState {
  std::mutex lock;
  std::unordered_map<void*, size_t> blocks;  // block -> bytes asked for
  size_t bytes = 0;
  size_t peak = 0;
};

HeapState& Heap() {
  static HeapState* heap = new HeapState;
  return *heap;
}

char g_process_heap;  // its address is the process heap's handle
std::atomic<size_t> g_block_limit{qmbtest::kNoBlockLimit};

}  // namespace

HANDLE GetProcessHeap(void) { return &g_process_heap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (qmbplat::Enter("HeapAlloc", std::to_string(bytes))) return nullptr;
  if (heap != &g_process_heap) return nullptr;
  if (bytes > g_block_limit.load()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A zero-byte request still gets a distinct block, as on Windows.
  void* block =
      (flags & HEAP_ZERO_MEMORY) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (block == nullptr) return nullptr;
  HeapState& state = Heap();
  std::lock_guard<std::mutex> guard(state.lock);
  state.blocks.emplace(block, bytes);
  state.bytes += bytes;
  if (state.bytes > state.peak) state.peak = state.bytes;
  return block;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
  if (heap != &g_process_heap) return FALSE;
  if (block == nullptr) return TRUE;
  {
    HeapState& state = Heap();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.blocks.find(block);
    if (it == state.blocks.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    state.bytes -= it->second;
    state.blocks.erase(it);
  }
  free(block);
  return TRUE;
}

namespace qmbtest {
size_t HeapBlockCount() {
  std::lock_guard<std::mutex> guard(Heap().lock);
  return Heap().blocks.size();
}

size_t HeapBytes() {
  std::lock_guard<std::mutex> guard(Heap().lock);
  return Heap().bytes;
}

size_t HeapPeakBytes() {
  std::lock_guard<std::mutex> guard(Heap().lock);
  return Heap().peak;
}

void LimitHeapBlock(size_t bytes) { g_block_limit.store(bytes); }

void ResetHeapPeak() {
  std::lock_guard<std::mutex> guard(Heap().lock);
  Heap().peak = Heap().bytes;
}
}  // namespace qmbtest
