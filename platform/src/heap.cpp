// Host Win32 layer: the process heap over malloc, with a count of live blocks for leak checks.
#include <stdlib.h>

#include <mutex>
#include <unordered_set>

#include "internal.h"

namespace {

struct HeapState {
  std::mutex lock;
  std::unordered_set<void*> blocks;
};

HeapState& Heap() {
  static HeapState* heap = new HeapState;
  return *heap;
}

char g_process_heap;  // its address is the process heap's handle

}  // namespace

HANDLE GetProcessHeap(void) { return &g_process_heap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (qmbplat::Enter("HeapAlloc", std::to_string(bytes))) return nullptr;
  if (heap != &g_process_heap) return nullptr;
  // A zero-byte request still gets a distinct block, as on Windows.
  void* block = (flags & HEAP_ZERO_MEMORY) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (block == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(Heap().lock);
  Heap().blocks.insert(block);
  return block;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
  if (heap != &g_process_heap) return FALSE;
  if (block == nullptr) return TRUE;
  {
    std::lock_guard<std::mutex> guard(Heap().lock);
    if (Heap().blocks.erase(block) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  free(block);
  return TRUE;
}

namespace qmbtest {
size_t HeapBlockCount() {
  std::lock_guard<std::mutex> guard(Heap().lock);
  return Heap().blocks.size();
}
}  // namespace qmbtest
