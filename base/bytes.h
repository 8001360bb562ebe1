// Byte-block primitives of the freestanding core. They back memcpy, memmove, memset and memcmp in
// executables without a C runtime (base/crt.cpp) and are tested on their own.
#pragma once
#include <stddef.h>

void* BytesCopy(void* dest, const void* src, size_t count);  // regions must not overlap
void* BytesMove(void* dest, const void* src, size_t count);  // regions may overlap
void* BytesFill(void* dest, int value, size_t count);
int BytesCompare(const void* a, const void* b, size_t count);  // <0, 0, >0 as memcmp
