// SHA-256 (FIPS 180-4) of the payload library: the digest of every payload file and of the
// manifest. Freestanding (no C runtime, no system call); the caller owns the state, which holds
// no pointer and may be copied.
//
// Calling sequence: PayloadSha256Init, any number of PayloadSha256Update calls (the bytes may be
// cut anywhere: the digest depends only on their concatenation), PayloadSha256Final. After Final
// the state holds no message; Init starts the next one.
#pragma once
#include <stddef.h>
#include <stdint.h>

constexpr uint32_t PAYLOAD_SHA256_SIZE = 32;

struct PayloadSha256 {
  uint32_t State[8];
  uint64_t Length;    // bytes hashed so far
  uint8_t Block[64];  // the bytes of an incomplete block
  uint32_t Buffered;  // how many of Block hold them (0..63)
};

// Starts a message.
void PayloadSha256Init(PayloadSha256* sha);

// Adds `size` bytes; `bytes` may be null when `size` is 0.
void PayloadSha256Update(PayloadSha256* sha, const void* bytes, size_t size);

// Ends the message and writes its 32-byte digest to `digest`.
void PayloadSha256Final(PayloadSha256* sha, uint8_t digest[PAYLOAD_SHA256_SIZE]);

// The digest of one block of bytes (Init, Update, Final).
void PayloadSha256Of(const void* bytes, size_t size, uint8_t digest[PAYLOAD_SHA256_SIZE]);
