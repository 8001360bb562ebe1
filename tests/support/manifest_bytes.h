// Manifests made record by record for the tests: a list of records that a test may change at will
// (a field, an order, a count) before it is laid out, with the END digest computed over what is
// laid out, so that a row of a table shows one fault that the digest does not hide. Header-only;
// both builds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "container/format.h"
#include "payload/sha256.h"

namespace qmbtest {

struct ManifestRecord {
  uint16_t type = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> body;
};

// Appends by resizing first (GCC 12 warns wrongly about inserts into a vector it has just grown).
inline void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(bytes));
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void PutText(std::vector<uint8_t>& out, const std::string& text) {
  const size_t at = out.size();
  out.resize(at + text.size());
  for (size_t i = 0; i < text.size(); ++i) out[at + i] = static_cast<uint8_t>(text[i]);
}

inline ManifestRecord PackageRecord(const uint8_t id[16], uint32_t files, uint32_t folders,
                                    uint64_t data_bytes) {
  ManifestRecord r{MANIFEST_RECORD_PACKAGE, 0, {}};
  r.body.assign(id, id + 16);
  PutLe(r.body, files, 4);
  PutLe(r.body, folders, 4);
  PutLe(r.body, data_bytes, 8);
  return r;
}

inline ManifestRecord TextRecord(uint32_t key, const std::string& text) {
  ManifestRecord r{MANIFEST_RECORD_TEXT, 0, {}};
  PutLe(r.body, key, 4);
  PutText(r.body, text);
  return r;
}

inline ManifestRecord RunRecord(uint32_t flags, const std::string& program,
                                const std::string& arguments) {
  ManifestRecord r{MANIFEST_RECORD_RUN, 0, {}};
  PutLe(r.body, flags, 4);
  PutLe(r.body, program.size(), 4);
  PutText(r.body, program);
  PutText(r.body, arguments);
  return r;
}

inline ManifestRecord FolderRecord(const std::string& path, uint32_t attributes = 0x10,
                                   uint64_t last_write = 0x01D9000000000000ull) {
  ManifestRecord r{MANIFEST_RECORD_FOLDER, 0, {}};
  PutLe(r.body, attributes, 4);
  PutLe(r.body, 0, 4);
  PutLe(r.body, last_write, 8);
  PutText(r.body, path);
  return r;
}

// A FILE record whose digest is that of `data`.
inline ManifestRecord FileRecord(uint64_t id, const std::vector<uint8_t>& data,
                                 const std::string& path, uint32_t attributes = 0x20,
                                 uint64_t last_write = 0x01D9111111111111ull) {
  ManifestRecord r{MANIFEST_RECORD_FILE, 0, {}};
  PutLe(r.body, id, 8);
  PutLe(r.body, data.size(), 8);
  PutLe(r.body, attributes, 4);
  PutLe(r.body, 0, 4);
  PutLe(r.body, last_write, 8);
  uint8_t digest[32];
  PayloadSha256Of(data.data(), data.size(), digest);
  r.body.insert(r.body.end(), digest, digest + 32);
  PutText(r.body, path);
  return r;
}

// The END record's body is computed by LayOut; this one only marks its place.
inline ManifestRecord EndRecord() { return ManifestRecord{MANIFEST_RECORD_END, 0, {}}; }

struct ManifestLayout {
  uint32_t magic = MANIFEST_MAGIC;
  uint32_t version = MANIFEST_VERSION;
  int64_t record_count = -1;  // -1: the number of records
  int64_t total_size = -1;    // -1: the number of bytes
};

// The bytes of `records` under `layout`. Each END record with an empty body gets the digest of
// every byte before its header.
inline std::vector<uint8_t> LayOut(const std::vector<ManifestRecord>& records,
                                   const ManifestLayout& layout = {}) {
  uint64_t size = MANIFEST_HEADER_SIZE;
  for (const ManifestRecord& r : records) {
    const bool computed = r.type == MANIFEST_RECORD_END && r.body.empty();
    size += MANIFEST_RECORD_HEADER_SIZE + (computed ? 32 : r.body.size());
  }
  std::vector<uint8_t> out;
  PutLe(out, layout.magic, 4);
  PutLe(out, layout.version, 4);
  PutLe(out, layout.record_count < 0 ? records.size() : uint64_t(layout.record_count), 4);
  PutLe(out, layout.total_size < 0 ? size : uint64_t(layout.total_size), 4);
  for (const ManifestRecord& r : records) {
    std::vector<uint8_t> body = r.body;
    if (r.type == MANIFEST_RECORD_END && body.empty()) {
      body.resize(32);
      PayloadSha256Of(out.data(), out.size(), body.data());
    }
    PutLe(out, r.type, 2);
    PutLe(out, r.flags, 2);
    PutLe(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

}  // namespace qmbtest
