// SHA-256 against the standard vectors of FIPS 180-4, and the digest's independence of how the
// message is cut into updates. Both builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "payload/sha256.h"

namespace {

std::string Hex(const uint8_t* digest) {
  std::string s;
  char two[3];
  for (uint32_t i = 0; i < PAYLOAD_SHA256_SIZE; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    s += two;
  }
  return s;
}

std::string DigestOf(const std::string& message) {
  uint8_t digest[PAYLOAD_SHA256_SIZE];
  PayloadSha256Of(message.data(), message.size(), digest);
  return Hex(digest);
}

TEST(Sha256, StandardVectors) {
  struct Row {
    std::string message;
    const char* digest;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DigestOf(row.message), row.digest) << "length " << row.message.size();
  }
}

// Lengths around the padding boundaries (55, 56, 63, 64 bytes), each cut at every position into
// two updates and fed one byte at a time: the digest is the one-shot digest every time.
TEST(Sha256, CutsDoNotChangeTheDigest) {
  for (size_t length : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    std::vector<uint8_t> message(length);
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<uint8_t>(i * 131 + 7);
    uint8_t whole[PAYLOAD_SHA256_SIZE];
    PayloadSha256Of(message.data(), length, whole);
    for (size_t cut = 0; cut <= length; ++cut) {
      PayloadSha256 sha;
      PayloadSha256Init(&sha);
      PayloadSha256Update(&sha, message.data(), cut);
      PayloadSha256Update(&sha, message.data() + cut, length - cut);
      uint8_t two[PAYLOAD_SHA256_SIZE];
      PayloadSha256Final(&sha, two);
      ASSERT_EQ(Hex(two), Hex(whole)) << "length " << length << " cut " << cut;
    }
    PayloadSha256 sha;
    PayloadSha256Init(&sha);
    for (size_t i = 0; i < length; ++i) PayloadSha256Update(&sha, &message[i], 1);
    uint8_t bytewise[PAYLOAD_SHA256_SIZE];
    PayloadSha256Final(&sha, bytewise);
    EXPECT_EQ(Hex(bytewise), Hex(whole)) << "length " << length;
  }
}

// Final leaves a fresh state: the next message's digest owes nothing to the last one.
TEST(Sha256, FinalStartsTheNextMessage) {
  PayloadSha256 sha;
  PayloadSha256Init(&sha);
  PayloadSha256Update(&sha, "something else", 14);
  uint8_t digest[PAYLOAD_SHA256_SIZE];
  PayloadSha256Final(&sha, digest);
  PayloadSha256Update(&sha, "abc", 3);
  PayloadSha256Final(&sha, digest);
  EXPECT_EQ(Hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
