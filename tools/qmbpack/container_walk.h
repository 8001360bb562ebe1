// Walking one container of a file with the launcher's own reader (container/): every entry header
// in order, each entry's data passed over or handed to the caller, up to the end marker. The tool's
// list, extract, info and verify commands all read containers through here, so they see a container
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
  bool stopped = false;     // the caller ended the walk (EntryAction)
  uint64_t stream_end = 0;  // with `ended`: the container offset just past the end marker
  std::string problem;      // the first problem of the container; empty when the walk reached the
                            // end marker or was stopped
};

// What to do with an entry whose header was just read.
struct EntryAction {
  // Takes the entry's data in order, in chunks of at most 65536 bytes; returning false ends the
  // walk there (`stopped`; the reason is the caller's to tell). Without it the data are passed
  // over.
  std::function<bool(const uint8_t* data, size_t size)> take;
  bool stop = false;  // end the walk here, before the entry's data (`stopped`)
};

// Called for each entry once its header is read, in container order.
using EntryChoice = std::function<EntryAction(const WalkedEntry& entry)>;

// Called as the walk goes: how far into the container the decoder has read, of its length.
using WalkProgress = std::function<void(uint64_t done, uint64_t total)>;

// Opens the container at `offset` of `path` and walks it to the end marker, the first problem,
// which `result->problem` then names in words (a refused prefix, a damaged stream, an entry cut
// short), or the caller's stop. The walk never fails in any other way. Entry data are decoded in
// 65536-byte chunks through the reader's decoder, as the reader's own skip and extraction do.
void WalkContainer(const std::string& path, uint64_t offset, const EntryChoice& choice,
                   WalkResult* result, const WalkProgress& progress = nullptr);

// Reads the 77-byte prefix at `offset` of `path` and says what is wrong with it by the reader's
// rules, or nothing.
std::string CheckPrefix(const std::vector<uint8_t>& prefix);

}  // namespace qmbpack
