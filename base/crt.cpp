// The C library functions that code in an executable without a C runtime still refers to:
// memcpy, memmove, memset and memcmp (liblzma and the compiler's own struct copies), and malloc,
// calloc and free, which liblzma names only as its fallback when no lzma_allocator is given; the
// core always gives one, so they only exist to resolve the references, over the heap helpers.
// Linked only into -nostdlib executables.
//
// The four memory functions are marked used: with link-time optimisation the code generator may
// call one of them (a copy loop of liblzma built with -O2 becomes a memmove call) after the
// link-time step has decided, from the calls it saw, which functions stay, and one it dropped then
// breaks the link. Marked, all four stay in every such link (about 100 bytes of code).
#include "base/base.h"
#include "base/bytes.h"

#define QMB_KEPT __attribute__((used))

extern "C" {
QMB_KEPT void* memcpy(void* dest, const void* src, size_t count) {
  return BytesCopy(dest, src, count);
}
QMB_KEPT void* memmove(void* dest, const void* src, size_t count) {
  return BytesMove(dest, src, count);
}
QMB_KEPT void* memset(void* dest, int value, size_t count) { return BytesFill(dest, value, count); }
QMB_KEPT int memcmp(const void* a, const void* b, size_t count) {
  return BytesCompare(a, b, count);
}

void* malloc(size_t size) {
  return size > 0xFFFFFFFFu ? nullptr : MemAlloc(static_cast<DWORD>(size));
}
void* calloc(size_t count, size_t size) {
  if (size != 0 && count > 0xFFFFFFFFu / size) return nullptr;
  return MemAlloc(static_cast<DWORD>(count * size));
}
void free(void* block) { MemFree(block); }
}
