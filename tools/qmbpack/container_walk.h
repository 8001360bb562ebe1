// Walking one container of a file with the launcher's own reader (container/): every entry header
// in order, each entry's data passed over or extracted, up to the end marker. The tool's list,
// extract, info and verify commands all read containers through here, so they see a container
// exactly as the launcher and the engine do. The walk is a stream: each entry is handed to the
// caller as it comes and none is kept, so a container of millions of entries takes the memory of
// one. Part of the qmbpack tool (tools/qmbpack/).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "container/format.h"

namespace qmbpack {

struct WalkedEntry {
  uint64_t id = 0;
  uint64_t size = 0;
  uint64_t creation_time = 0;
  uint64_t last_write_time = 0;
  uint32_t attributes = 0;
  uint64_t product_version = 0;
  uint64_t file_version = 0;
};

// The entry's fields from its 64 header bytes.
WalkedEntry EntryFromHeader(const EntryHeader& header);

struct WalkResult {
  uint64_t entries = 0;     // entries whose header was read whole
  bool opened = false;      // the prefix was accepted
  bool ended = false;       // the end marker came where an entry header would begin
  uint64_t stream_end = 0;  // with `ended`: the container offset just past the end marker
  std::string problem;      // the first problem; empty when the walk reached the end marker
};

// Called for each entry once its header is read, in container order; decides: an empty string
// passes the data over, a path (UTF-8) has them extracted to a new file there.
using ExtractChoice = std::function<std::string(const WalkedEntry& entry)>;

// Opens the container at `offset` of `path` and walks it to the end marker or the first problem,
// which `result->problem` then names in words (a refused prefix, a damaged stream, an entry cut
// short, an output file that cannot be written). `stop_after` > 0 ends the walk once that many
// entries were read. The walk never fails in any other way.
void WalkContainer(const std::string& path, uint64_t offset, const ExtractChoice& choice,
                   WalkResult* result, size_t stop_after = 0);

// Reads the 77-byte prefix at `offset` of `path` and says what is wrong with it by the reader's
// rules, or nothing.
std::string CheckPrefix(const std::vector<uint8_t>& prefix);

}  // namespace qmbpack
