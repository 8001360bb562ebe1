// The heap helpers and the byte loops of the freestanding core.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/base.h"
#include "base/bytes.h"

namespace {

// Checks the core's heap helpers and byte loops against plain loops and the C library's memcmp and
// memmove. Each block is read in full for zeros before its last byte is written, and the overlap
// cases run on two equal buffers so that stray writes outside the target range show up too.
TEST(Heap, BlocksAreZeroFilledAndFreed) {
  for (DWORD size : {1u, 17u, 65536u, 1u << 20}) {
    unsigned char* block = static_cast<unsigned char*>(MemAlloc(size));
    ASSERT_NE(nullptr, block) << size;
    for (DWORD i = 0; i < size; ++i) ASSERT_EQ(0, block[i]) << size << " at " << i;
    block[size - 1] = 0xAB;
    MemFree(block);
  }
  MemFree(nullptr);  // ignored
}

TEST(Bytes, CopyFillCompare) {
  unsigned char a[32], b[32];
  BytesFill(a, 0x5A, sizeof a);
  for (unsigned char c : a) ASSERT_EQ(0x5A, c);
  for (int i = 0; i < 32; ++i) b[i] = static_cast<unsigned char>(i * 7);
  EXPECT_EQ(a, BytesCopy(a, b, sizeof a));
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
  EXPECT_EQ(0, BytesCompare(a, b, sizeof a));
  a[5] = 0xFF;  // unsigned compare: 0xFF is above b[5]
  EXPECT_GT(BytesCompare(a, b, sizeof a), 0);
  EXPECT_LT(BytesCompare(b, a, sizeof a), 0);
  // Five bytes end just before the changed index 5, and a count of zero compares equal whatever
  // the buffers hold.
  EXPECT_EQ(0, BytesCompare(a, b, 5));
  EXPECT_EQ(0, BytesCompare(a, b, 0));
}

TEST(Bytes, MoveHandlesOverlapBothWays) {
  struct Case {
    size_t dest, src, count;
  };
  // In order: down with overlap, up with overlap, onto itself, touching ranges without overlap,
  // and one byte to its neighbour.
  for (Case c : {Case{0, 4, 20}, Case{4, 0, 20}, Case{3, 3, 10}, Case{0, 16, 16}, Case{10, 9, 1}}) {
    std::vector<unsigned char> mine(40), ref(40);
    for (int i = 0; i < 40; ++i) mine[i] = ref[i] = static_cast<unsigned char>(i + 1);
    BytesMove(mine.data() + c.dest, mine.data() + c.src, c.count);
    std::memmove(ref.data() + c.dest, ref.data() + c.src, c.count);
    EXPECT_EQ(ref, mine) << c.dest << "<-" << c.src << " x" << c.count;
  }
}

}  // namespace
