// SHA-256 against OpenSSL's on the host: every length up to a few blocks and long messages fed in
// uneven pieces, over bytes from a fixed generator.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "payload/sha256.h"

namespace {

// The expected digest comes from OpenSSL's one-shot call, so both tests compare against code
// independent of the payload library.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_sha256(), nullptr),
            1);
  // The buffer has room for the largest digest; cut to the 32 bytes written, it can equal `ours`,
  // since vector equality also compares sizes.
  digest.resize(size);
  return digest;
}

TEST(Sha256Reference, EveryShortLength) {
  std::mt19937 random(16);
  for (size_t length = 0; length <= 1024; ++length) {
    std::vector<uint8_t> message(length);
    for (uint8_t& b : message) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> ours(PAYLOAD_SHA256_SIZE);
    PayloadSha256Of(message.data(), length, ours.data());
    ASSERT_EQ(ours, Reference(message)) << "length " << length;
  }
}

TEST(Sha256Reference, LongMessagesInUnevenPieces) {
  std::mt19937 random(17);
  // Modulo the 64-byte block these lengths leave 17, 3 and 0 bytes, so the last one ends exactly
  // on a block boundary.
  for (size_t length : {65536u + 17u, 1000003u, 4u << 20}) {
    std::vector<uint8_t> message(length);
    for (uint8_t& b : message) b = static_cast<uint8_t>(random());
    PayloadSha256 sha;
    PayloadSha256Init(&sha);
    for (size_t at = 0; at < length;) {
      // A draw may be 0: that update adds nothing, `at` stays, and the loop draws again. The
      // minimum keeps the last piece inside the message.
      const size_t piece = std::min<size_t>(length - at, random() % 70000);
      PayloadSha256Update(&sha, message.data() + at, piece);
      at += piece;
    }
    std::vector<uint8_t> ours(PAYLOAD_SHA256_SIZE);
    PayloadSha256Final(&sha, ours.data());
    EXPECT_EQ(ours, Reference(message)) << "length " << length;
  }
}

}  // namespace
