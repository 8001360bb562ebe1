// Host Win32 layer: the process heap over malloc, with a count of live blocks for leak checks and
// the bytes they hold (now and at most) for memory-bound checks.
#include <stdlib.h>

#include <mutex>
#include <unordered_map>

#include "internal.h"
#include "state.h"

namespace {

using qmbplat::Heap;
using qmbplat::HeapState;

char g_process_heap;  // its address is the process heap's handle

}  // namespace

HANDLE GetProcessHeap(void) { return &g_process_heap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (qmbplat::Enter(qmbplat::Call::HeapAlloc, std::to_string(bytes))) return nullptr;
  if (heap != &g_process_heap) return nullptr;
  HeapState& state = Heap();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (bytes > state.block_limit) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  // A zero-byte request still gets a distinct block, as on Windows.
  void* block =
      (flags & HEAP_ZERO_MEMORY) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (block == nullptr) return nullptr;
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

namespace qmbplat {

HeapState& Heap() {
  static HeapState* heap = new HeapState;  // never destroyed
  return *heap;
}

}  // namespace qmbplat
