// Common ground below the launcher core (launcher/, cmdline/, container/): the Win32 names, the
// wide-literal macro QMB_W and the two heap helpers. Nothing here allocates on its own.
#pragma once
#include <qmb_port.h>

// Takes a zero-filled block of `size` bytes from the process heap (HeapAlloc with the single flag
// HEAP_ZERO_MEMORY). Returns null when the heap cannot supply it; the caller owns the block and
// returns it with MemFree.
void* MemAlloc(DWORD size);

// Returns a block from MemAlloc to the process heap (HeapFree, flags 0). Null is ignored.
void MemFree(void* block);
