// The launcher's only way to the heap: zero-filled blocks from the process heap.
#include "base/base.h"

void* MemAlloc(DWORD size) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }

void MemFree(void* block) {
  if (block == nullptr) return;
  HeapFree(GetProcessHeap(), 0, block);
}
