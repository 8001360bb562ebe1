// The containers' default options and marks.
#include "pack/container_marks.h"

#include <cstring>

#include "pack/hash64.h"

namespace qmb::pack {
namespace {

// The ContainerStamp and first CheckBlock word of the container of `role` in `package_id`: words
// drawn from a hash of the role (with its terminating NUL) and the package id.
void ContainerMarks(const Guid& package_id, const char* role, ContainerOptions* options) {
  uint64_t hash = FnvAdd(kFnvOffset, role, std::strlen(role) + 1);
  hash = FnvAdd(hash, package_id.data(), package_id.size());
  const uint64_t words[3] = {Mix64(hash), Mix64(hash + kGoldenGamma),
                             Mix64(hash + 2 * kGoldenGamma)};
  for (size_t i = 0; i < 16; ++i)
    options->stamp[i] = static_cast<uint8_t>(words[i / 8] >> (8 * (i % 8)));
  options->check_word = static_cast<uint32_t>(words[2]);
}

}  // namespace

void DefaultContainerOptions(const Guid& package_id, ContainerOptions* engine,
                             ContainerOptions* payload) {
  ContainerMarks(package_id, "engine", engine);
  ContainerMarks(package_id, "payload", payload);
  // Two roles giving equal marks is a 2^-128 (2^-32) event; should it happen, the payload's
  // differ in a fixed way, so the result is still a function of the package id.
  if (payload->stamp == engine->stamp) payload->stamp[0] ^= 0x5A;
  if (payload->check_word == engine->check_word) payload->check_word ^= 0x5A5A5A5Au;
  for (ContainerOptions* o : {engine, payload}) {
    o->package_id = package_id;
    o->properties = kSetupProperties;
  }
  engine->dictionary_size = kEngineDictionary;
  payload->dictionary_size = kPayloadDictionary;
}

}  // namespace qmb::pack
