// Fuzz target of the manifest reader. The first byte chooses how the rest is read: 0 as it is
// (the END digest then refuses nearly everything), 1 with TotalSize and the END digest made to
// match first, so that the checks behind the digest see the input. A manifest that is accepted
// must keep every promise of payload/manifest.h: its folders and files walk out in the counts it
// gives, in order, each path accepted by the name rules, the sizes adding up to DataBytes, and the
// texts UTF-8.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "container/format.h"
#include "fuzz/fuzz_support.h"
#include "payload/manifest.h"
#include "payload/name.h"
#include "payload/sha256.h"
#include "payload/utf.h"

namespace {

// Sets TotalSize and, when the records lead to an END record, its digest.
void MakeDigestMatch(std::vector<uint8_t>* bytes) {
  if (bytes->size() < MANIFEST_HEADER_SIZE) return;
  uint8_t* b = bytes->data();
  const size_t size = bytes->size();
  WriteLe32(b + 12, static_cast<uint32_t>(size));
  const uint32_t records = ReadLe32(b + 8);
  size_t offset = MANIFEST_HEADER_SIZE;
  for (uint32_t i = 0; i < records && offset + MANIFEST_RECORD_HEADER_SIZE <= size; ++i) {
    const uint32_t length = ReadLe32(b + offset + 4);
    const size_t body = offset + MANIFEST_RECORD_HEADER_SIZE;
    if (length > size - body) return;
    if (ReadLe16(b + offset) == MANIFEST_RECORD_END && length >= 32) {
      PayloadSha256Of(b, offset, b + body);
      return;
    }
    offset = body + length;
  }
}

void CheckAccepted(const std::vector<uint8_t>& bytes, const ManifestInfo& info) {
  FUZZ_CHECK(PayloadIsUtf8(info.ProductName.Bytes, info.ProductName.Length));
  FUZZ_CHECK(PayloadIsUtf8(info.InstallDir.Bytes, info.InstallDir.Length));
  if (info.HasRun) {
    FUZZ_CHECK(PayloadCheckName(reinterpret_cast<const char*>(info.RunProgram.Bytes),
                                info.RunProgram.Length, nullptr) == 0);
  }
  ManifestCursor cursor;
  ManifestItem item;
  ManifestFirst(&info, &cursor);
  DWORD folders = 0, files = 0;
  ULONGLONG data = 0;
  while (ManifestNext(bytes.data(), &info, &cursor, &item)) {
    FUZZ_CHECK(PayloadCheckName(reinterpret_cast<const char*>(item.Path.Bytes), item.Path.Length,
                                nullptr) == 0);
    FUZZ_CHECK(item.Path.Length <= info.LongestPath);
    if (item.Kind == MANIFEST_RECORD_FOLDER) {
      FUZZ_CHECK(files == 0);  // every folder before the first file
      FUZZ_CHECK(item.Index == folders++);
    } else {
      FUZZ_CHECK(item.Kind == MANIFEST_RECORD_FILE);
      FUZZ_CHECK(item.Index == files++);
      FUZZ_CHECK(item.Sha256 != nullptr);
      data += item.Size;
    }
  }
  FUZZ_CHECK(folders == info.FolderCount);
  FUZZ_CHECK(files == info.FileCount);
  FUZZ_CHECK(data == info.DataBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (qmbfuzz::SetUp(qmbfuzz::kNoHeapLimit), true);
  (void)once;
  if (size < 1 || size > MANIFEST_MAX_SIZE) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (data[0] & 1) MakeDigestMatch(&bytes);
  if (bytes.empty()) return 0;
  DWORD scratch_size = 0;
  DWORD error = ManifestScratchSize(bytes.data(), static_cast<DWORD>(bytes.size()), &scratch_size);
  if (error != 0) {
    FUZZ_CHECK(error == ERROR_INVALID_DATA || error == ERROR_UNSUPPORTED_TYPE);
    return 0;
  }
  FUZZ_CHECK(scratch_size <= bytes.size() * 2 + 65536);
  std::vector<uint8_t> scratch(scratch_size);
  ManifestInfo info;
  error = ManifestParse(bytes.data(), static_cast<DWORD>(bytes.size()), scratch.data(),
                        scratch_size, &info);
  FUZZ_CHECK(error == 0 || error == ERROR_INVALID_DATA || error == ERROR_INVALID_NAME ||
             error == ERROR_UNSUPPORTED_TYPE);
  if (error == 0) CheckAccepted(bytes, info);
  return 0;
}
