// Test controls of the host layer's process heap: the bytes held in live blocks and the most held
// at once, for checks that an operation's memory does not grow with its input. Host build only.
#pragma once
#include <stddef.h>

namespace qmbtest {

size_t HeapBytes();       // bytes in the blocks not yet freed
size_t HeapPeakBytes();   // the largest HeapBytes() since the last ResetHeapPeak
void ResetHeapPeak();     // sets the peak to the current HeapBytes()

}  // namespace qmbtest
