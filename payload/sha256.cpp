// SHA-256 in software: the compression function over 64-byte blocks, the message buffer, and the
// padding of Final. Portable C++ for both builds; the rounds are unrolled so that the compiler
// keeps the eight working words in registers.
#include "payload/sha256.h"

namespace {

// One constant per round. QMB_SHA_ROUND indexes this table with the full round number, 0 to 63,
// while it picks the message word with the same number modulo 16. The order therefore matters as
// much as the values.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Needs n in 1..31: with 0 or 32 one of the two shifts would be by the full width, which is
// undefined in C++. The rounds and the schedule pass constants from 2 to 25.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of p: 61 62 63 80 gives 0x61626380. The casts come before the shifts because a byte promotes to
// signed int, where a shift by 24 could reach the sign bit.
inline uint32_t LoadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One round, with the roles of the eight words rotated by the caller instead of moving them.
#define QMB_SHA_ROUND(a, b, c, d, e, f, g, h, i)                                              \
  do {                                                                                        \
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + (g ^ (e & (f ^ g))) +  \
                        kRound[i] + w[(i)&15];                                                \
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) | (c & (a | b))); \
    d += t1;                                                                                  \
    h = t1 + t2;                                                                              \
  } while (0)

// The message schedule in place over a ring of 16 words.
#define QMB_SHA_SCHEDULE(i)                                                        \
  do {                                                                             \
    const uint32_t w15 = w[((i) + 1) & 15], w2 = w[((i) + 14) & 15];               \
    w[(i)&15] += (Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3)) + w[((i) + 9) & 15] + \
                 (Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10));                       \
  } while (0)

// Each line shifts the names by one place, so the word just written as h is read as a in the next
// round. After eight rounds every name is back in its starting role, which lets these groups
// follow one another directly.
#define QMB_SHA_EIGHT(i)                            \
  do {                                              \
    QMB_SHA_ROUND(a, b, c, d, e, f, g, h, (i) + 0); \
    QMB_SHA_ROUND(h, a, b, c, d, e, f, g, (i) + 1); \
    QMB_SHA_ROUND(g, h, a, b, c, d, e, f, (i) + 2); \
    QMB_SHA_ROUND(f, g, h, a, b, c, d, e, (i) + 3); \
    QMB_SHA_ROUND(e, f, g, h, a, b, c, d, (i) + 4); \
    QMB_SHA_ROUND(d, e, f, g, h, a, b, c, (i) + 5); \
    QMB_SHA_ROUND(c, d, e, f, g, h, a, b, (i) + 6); \
    QMB_SHA_ROUND(b, c, d, e, f, g, h, a, (i) + 7); \
  } while (0)

// With blocks equal to 0 neither pointer is read; Update relies on this when the input holds no
// whole block, or is null with size 0.
void Compress(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32_t w[16];
  for (; blocks != 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    QMB_SHA_EIGHT(0);
    QMB_SHA_EIGHT(8);
    // Turns the ring into the next 16 schedule words, so it must run after the 16 rounds that use
    // the old ones. Ascending order is needed: step 2 reads w[0], which step 0 has already
    // renewed.
    for (int i = 0; i < 16; ++i) QMB_SHA_SCHEDULE(i);
    QMB_SHA_EIGHT(16);
    QMB_SHA_EIGHT(24);
    for (int i = 0; i < 16; ++i) QMB_SHA_SCHEDULE(i);
    QMB_SHA_EIGHT(32);
    QMB_SHA_EIGHT(40);
    for (int i = 0; i < 16; ++i) QMB_SHA_SCHEDULE(i);
    QMB_SHA_EIGHT(48);
    QMB_SHA_EIGHT(56);
    // The block's result is added to the state it started from, and the sum is the starting point
    // of the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace

void PayloadSha256Init(PayloadSha256* sha) {
  static const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (int i = 0; i < 8; ++i) sha->State[i] = kInitial[i];
  sha->Length = 0;
  sha->Buffered = 0;
}

// Completes a waiting partial block first, then hashes whole blocks straight from the caller's
// memory, and keeps the rest. With 60 bytes waiting and 100 added, 4 fill the block, 64 are hashed
// in place and 32 are kept.
void PayloadSha256Update(PayloadSha256* sha, const void* bytes, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  sha->Length += size;
  if (sha->Buffered != 0) {
    while (size != 0 && sha->Buffered < 64) {
      sha->Block[sha->Buffered++] = *p++;
      --size;
    }
    // The input ran out before the block was full, so it stays buffered for the next Update or
    // Final.
    if (sha->Buffered < 64) return;
    Compress(sha->State, sha->Block, 1);
    sha->Buffered = 0;
  }
  const size_t blocks = size / 64;
  Compress(sha->State, p, blocks);
  p += blocks * 64;
  size -= blocks * 64;
  // Buffered is 0 here and at most 63 bytes remain, so the copy starts at Block[0] and cannot fill
  // the block.
  while (size != 0) {
    sha->Block[sha->Buffered++] = *p++;
    --size;
  }
}

void PayloadSha256Final(PayloadSha256* sha, uint8_t digest[PAYLOAD_SHA256_SIZE]) {
  // Taken from Length, which padding does not touch, since the padding goes directly into Block.
  const uint64_t bits = sha->Length * 8;
  uint32_t n = sha->Buffered;
  sha->Block[n++] = 0x80;
  // The last 8 bytes of the final block are for the bit count. With 55 bytes waiting, n is 56 and
  // one block is enough; with 56, n is 57 and a second block must carry the count.
  if (n > 56) {
    while (n < 64) sha->Block[n++] = 0;
    Compress(sha->State, sha->Block, 1);
    n = 0;
  }
  while (n < 56) sha->Block[n++] = 0;
  StoreBe32(sha->Block + 56, static_cast<uint32_t>(bits >> 32));
  StoreBe32(sha->Block + 60, static_cast<uint32_t>(bits));
  Compress(sha->State, sha->Block, 1);
  for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, sha->State[i]);
  PayloadSha256Init(sha);
}

void PayloadSha256Of(const void* bytes, size_t size, uint8_t digest[PAYLOAD_SHA256_SIZE]) {
  PayloadSha256 sha;
  PayloadSha256Init(&sha);
  PayloadSha256Update(&sha, bytes, size);
  PayloadSha256Final(&sha, digest);
}
