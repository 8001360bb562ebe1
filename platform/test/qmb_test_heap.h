// Test controls of the host layer's process heap: the bytes held in live blocks and the most held
// at once, for checks that an operation's memory does not grow with its input. Host build only.
#pragma once
#include <stddef.h>

namespace qmbtest {

size_t HeapBytes();      // bytes in the blocks not yet freed
size_t HeapPeakBytes();  // the largest HeapBytes() since the last ResetHeapPeak
void ResetHeapPeak();    // sets the peak to the current HeapBytes()

// HeapAlloc refuses (null, ERROR_NOT_ENOUGH_MEMORY) every block larger than `bytes`, as a system
// short of memory would; kNoBlockLimit lifts the limit. Not reset by PlatformReset.
constexpr size_t kNoBlockLimit = static_cast<size_t>(-1);
void LimitHeapBlock(size_t bytes);

}  // namespace qmbtest
