// Fuzz target of the launcher's own-image check: FindStubSection over the input as the first bytes
// of an image, held in a block of exactly its size so that the sanitizer sees any read beyond it,
// against a model of the headers computed in 64-bit arithmetic.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "launcher/launch.h"

namespace {

uint64_t Le(const std::vector<uint8_t>& b, uint64_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

StubSearch Model(const std::vector<uint8_t>& b, uint64_t* offset) {
  const uint64_t n = b.size();
  if (n < 0x40 || Le(b, 0, 2) != 0x5A4D) return kStubNoSignature;
  const uint64_t pe = Le(b, 0x3C, 4);
  if (pe + 24 > n || Le(b, pe, 4) != 0x4550) return kStubNoSignature;
  const uint64_t count = Le(b, pe + 6, 2);
  const uint64_t table = pe + 24 + Le(b, pe + 20, 2);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t header = table + 40 * i;
    if (header + 40 > n) return kStubNoSection;
    if (memcmp(&b[header], ".qmbstub", 8) != 0) continue;
    *offset = Le(b, header + 20, 4);
    return *offset == 0 ? kStubNoSection : kStubFound;
  }
  return kStubNoSection;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmbfuzz::SetUp(qmbfuzz::kNoHeapLimit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> image(data, data + size);
  uint64_t expected_offset = 0;
  const StubSearch expected = Model(image, &expected_offset);
  const DWORD untouched = 0xA5A5A5A5u;
  DWORD offset = untouched;
  const StubSearch found = FindStubSection(image.data(), static_cast<DWORD>(image.size()), &offset);
  FUZZ_CHECK(found == expected);
  FUZZ_CHECK(found == kStubFound ? offset == expected_offset : offset == untouched);
  return 0;
}
