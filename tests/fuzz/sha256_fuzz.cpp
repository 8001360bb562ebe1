// Fuzz target of SHA-256, differential against OpenSSL's: the digest of the input, and the digest
// of the input fed in two pieces cut where its first two bytes say, must both be OpenSSL's.
#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz/fuzz_support.h"
#include "payload/sha256.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t reference[EVP_MAX_MD_SIZE];
  unsigned reference_size = 0;
  FUZZ_CHECK(EVP_Digest(data, size, reference, &reference_size, EVP_sha256(), nullptr) == 1);
  FUZZ_CHECK(reference_size == PAYLOAD_SHA256_SIZE);

  uint8_t whole[PAYLOAD_SHA256_SIZE];
  PayloadSha256Of(data, size, whole);
  FUZZ_CHECK(memcmp(whole, reference, PAYLOAD_SHA256_SIZE) == 0);

  const size_t cut = size >= 2 ? (data[0] | (data[1] << 8)) % (size + 1) : 0;
  PayloadSha256 sha;
  PayloadSha256Init(&sha);
  PayloadSha256Update(&sha, data, cut);
  PayloadSha256Update(&sha, data + cut, size - cut);
  uint8_t pieces[PAYLOAD_SHA256_SIZE];
  PayloadSha256Final(&sha, pieces);
  FUZZ_CHECK(memcmp(pieces, reference, PAYLOAD_SHA256_SIZE) == 0);
  return 0;
}
