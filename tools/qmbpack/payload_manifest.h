// The payload container's manifest as the reading commands use it: read from the container's
// first entry (a container whose first entry is another is a setup without a manifest), and the
// check of each later entry against its FILE record: id, size and SHA-256 as the entry is
// decoded, the totals at the end. list, info, extract and verify name entries through here. Part
// of the qmbpack tool (tools/qmbpack/); the parsing is the payload library's.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pack/manifest_writer.h"
#include "pack/sha256.h"
#include "tools/qmbpack/container_walk.h"
#include "tools/qmbpack/findings.h"

namespace qmbpack {

struct PayloadManifest {
  bool present = false;  // the first entry is the manifest and it was read whole
  std::string problem;   // why it cannot be used: damaged, too new, or the stream ends in it
  uint64_t entry_size = 0;
  qmb::pack::Manifest content;  // files and folders in manifest order
  uint64_t data_bytes = 0;      // PACKAGE's DataBytes
};

// Reads the manifest of the payload container `container` of `info` (its prefix accepted),
// decoding no further than the first entry. Without a manifest `present` stays false and
// `problem` empty; a first entry with the manifest's id that cannot be read or parsed sets
// `problem`.
void ReadPayloadManifest(const SetupInfo& info, ContainerInfo* container,
                         PayloadManifest* manifest);

// An entry's name: its manifest path, or "<id>.bin" (16 hexadecimal digits) without a manifest.
std::string FallbackName(uint64_t id);

// The digest as 64 lower-case hexadecimal digits.
std::string DigestHex(const qmb::pack::Sha256Digest& digest);

// Follows a walk of the payload container, entry by entry, against the manifest: Begin at each
// header, Update with the data as they come, End once the data are whole (before the caller keeps
// them), Finish after the end marker. Each returns an empty string or the problem, naming the
// file ("\"docs/a.txt\" (entry 3, id ...): its data differ from the manifest's SHA-256"). Without
// a manifest every check passes and files are named by FallbackName.
class ManifestCheck {
 public:
  explicit ManifestCheck(const PayloadManifest& manifest) : manifest_(manifest) {}

  // The entry whose header was just read; `index` counts from 0 in the container. The manifest
  // entry itself (index 0 of a setup with one) is passed over: is_manifest() tells.
  std::string Begin(const WalkedEntry& entry, uint64_t index);
  void Update(const uint8_t* data, size_t size);
  std::string End();
  // After the end marker: as many files as the manifest lists, of its DataBytes.
  std::string Finish() const;

  bool is_manifest() const { return is_manifest_; }
  // The current entry's FILE record, or null without a manifest (or for the manifest itself).
  const qmb::pack::ManifestFile* file() const { return file_; }
  const std::string& name() const { return name_; }

 private:
  std::string What() const;

  const PayloadManifest& manifest_;
  bool is_manifest_ = false;
  const qmb::pack::ManifestFile* file_ = nullptr;
  std::string name_;
  uint64_t index_ = 0;
  uint64_t id_ = 0;
  uint64_t files_seen_ = 0;
  uint64_t bytes_seen_ = 0;
  qmb::pack::Sha256 digest_;
};

}  // namespace qmbpack
