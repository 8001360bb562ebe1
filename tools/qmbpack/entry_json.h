// One container entry as JSON, the same in `info --json` and `list --json`: 64-bit ids and
// FILETIME values as strings (decimal digits for times), since JSON tools that read numbers as
// doubles round values above 2^53, with each time also as ISO 8601 UTC text. Part of the qmbpack
// tool (tools/qmbpack/).
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "tools/qmbpack/container_walk.h"
#include "tools/qmbpack/json.h"

namespace qmbpack {

// A FILETIME as "YYYY-MM-DDThh:mm:ssZ" (whole seconds); empty for 0.
std::string IsoTime(uint64_t filetime);

// The entry as an object, with "name" (from the manifest or an id map) when `name` is not null,
// "sha256" (64 lower-case hexadecimal digits, the manifest's) when `sha256` is not null, and
// "manifest": true for the manifest entry itself.
void JsonEntry(JsonWriter& j, const WalkedEntry& e, const std::string* name,
               const std::array<uint8_t, 32>* sha256 = nullptr, bool manifest = false);

}  // namespace qmbpack
