// The manifest for the reading commands: the first entry's bytes collected (at most the format's
// limit), parsed and checked by the payload library's reader (its digest, its counts, every name
// as an engine checks it), and each later entry followed against its record.
#include "tools/qmbpack/payload_manifest.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "container/format.h"
#include "payload/manifest.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace pack = qmb::pack;
namespace {

// Reads a payload container's manifest and then holds the container's later entries to it.
// ReadPayloadManifest collects the first entry's bytes in a walk that stops at the second header,
// Parse turns them into a PayloadManifest, and `present` is set only once everything has been
// accepted. ManifestCheck keeps a reference to that PayloadManifest, which must therefore outlive
// it. A caller runs Begin, Update and End for each entry in container order and Finish last, since
// a record is picked by position and the totals build up in End.
std::string Text(const ManifestString& text) {
  return std::string(reinterpret_cast<const char*>(text.Bytes), text.Length);
}

// What a result of the library's manifest reader means.
std::string ParseError(DWORD error) {
  switch (error) {
    case ERROR_INVALID_DATA:
      return "it is damaged (a record, a count or its SHA-256 is wrong)";
    case ERROR_INVALID_NAME:
      return "it names a file or folder that Windows could not hold or that would leave the "
             "install folder, or two that Windows takes for one";
    case ERROR_UNSUPPORTED_TYPE:
      return "it is of a newer format than this qmbpack reads";
    default:
      return "the reader failed with error " + std::to_string(error);
  }
}

// The manifest bytes checked and read by the payload library's reader into `out`; an empty
// string or the problem.
std::string Parse(const std::vector<uint8_t>& bytes, PayloadManifest* out) {
  if (bytes.empty()) return ParseError(ERROR_INVALID_DATA);
  const DWORD size = static_cast<DWORD>(bytes.size());
  DWORD scratch_size = 0;
  DWORD error = ManifestScratchSize(bytes.data(), size, &scratch_size);
  if (error != 0) return ParseError(error);
  // One byte more than the reader asked for, so that data() points at real storage even when the
  // scratch size is 0; the reader is still told the size it asked for.
  std::vector<uint8_t> scratch(scratch_size + 1);
  ManifestInfo info;
  error = ManifestParse(bytes.data(), size, scratch.data(), scratch_size, &info);
  if (error != 0) return ParseError(error);
  pack::Manifest& m = out->content;
  std::copy(info.PackageId, info.PackageId + 16, m.package_id.begin());
  m.product_name = Text(info.ProductName);
  m.product_version = Text(info.ProductVersion);
  m.install_dir = Text(info.InstallDir);
  m.has_run = info.HasRun != FALSE;
  m.run_no_wait = (info.RunFlags & MANIFEST_RUN_NO_WAIT) != 0;
  m.run_program = Text(info.RunProgram);
  m.run_arguments = Text(info.RunArguments);
  out->data_bytes = info.DataBytes;
  ManifestCursor cursor;
  ManifestItem item;
  ManifestFirst(&info, &cursor);
  // The files keep the order in which the cursor yields them: ManifestCheck::Begin finds a record
  // by its position, so sorting or skipping here would pair entries with the wrong records.
  while (ManifestNext(bytes.data(), &info, &cursor, &item)) {
    if (item.Kind == MANIFEST_RECORD_FOLDER) {
      m.folders.push_back({Text(item.Path), item.Attributes, item.LastWrite});
    } else {
      pack::ManifestFile file;
      file.id = item.EntryId;
      file.size = item.Size;
      file.attributes = item.Attributes;
      file.last_write_time = item.LastWrite;
      std::copy(item.Sha256, item.Sha256 + 32, file.sha256.begin());
      file.path = Text(item.Path);
      m.files.push_back(file);
    }
  }
  return "";
}

}  // namespace

void ReadPayloadManifest(const SetupInfo& info, ContainerInfo* container,
                         PayloadManifest* manifest) {
  *manifest = PayloadManifest{};
  std::vector<uint8_t> bytes;
  bool first = true, whole = false;
  const EntryChoice choice = [&](const WalkedEntry& e) {
    EntryAction action;
    // `first` turns false only at a leading entry with the manifest's id. Coming here after that
    // means a second header was reached, so the manifest's data came whole; coming here with
    // `first` still true means the container opens with another entry and has no manifest.
    if (!first || e.id != MANIFEST_ENTRY_ID) {
      whole = !first;
      action.stop = true;
      return action;
    }
    first = false;
    manifest->entry_size = e.size;
    // Tested before `take` is set, so an oversized entry is refused without collecting its data.
    if (e.size > MANIFEST_MAX_SIZE) {
      manifest->problem = "the manifest entry is " + std::to_string(e.size) +
                          " bytes long, more than the format's " +
                          std::to_string(MANIFEST_MAX_SIZE);
      action.stop = true;
      return action;
    }
    action.take = [&bytes](const uint8_t* data, size_t size) {
      bytes.insert(bytes.end(), data, data + size);
      return true;
    };
    return action;
  };
  WalkEntries(info, container, choice);
  if (first || !manifest->problem.empty()) return;  // no manifest, or refused by its size
  // A container that holds nothing but the manifest has no second header to set `whole`; there the
  // walk's `ended` tells that the data are complete.
  if (!whole && !container->walk.ended) {
    manifest->problem =
        container->walk.problem.empty() ? "the manifest cannot be read" : container->walk.problem;
    return;
  }
  std::string problem = Parse(bytes, manifest);
  // The container's prefix carries the PackageId from byte 48 on. A manifest can parse without
  // error and still belong to another package, which only this comparison finds.
  if (problem.empty() &&
      !std::equal(manifest->content.package_id.begin(), manifest->content.package_id.end(),
                  container->prefix.begin() + 48)) {
    problem = "its PackageId differs from the container's";
  }
  if (!problem.empty()) {
    manifest->problem = "the manifest: " + problem;
    // Parse has already filled the content when the ids are compared, so it is emptied again and
    // no record of a refused manifest is left to use.
    manifest->content = pack::Manifest{};
    return;
  }
  manifest->present = true;
}

std::string FallbackName(uint64_t id) { return IdText(id) + ".bin"; }

std::string DigestHex(const pack::Sha256Digest& digest) {
  std::string out;
  char two[4];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::string ManifestCheck::What() const {
  return "\"" + name_ + "\" (entry " + std::to_string(index_ + 1) + ", id " + IdText(id_) + ")";
}

std::string ManifestCheck::Begin(const WalkedEntry& entry, uint64_t index) {
  index_ = index;
  id_ = entry.id;
  file_ = nullptr;
  is_manifest_ = manifest_.present && index == 0;
  // Starts afresh for each entry; otherwise the bytes of the one before would count into this
  // one's SHA-256.
  digest_ = pack::Sha256();
  if (is_manifest_) {
    name_ = "manifest";
    return "";
  }
  if (!manifest_.present) {
    name_ = FallbackName(entry.id);
    return "";
  }
  const std::vector<pack::ManifestFile>& files = manifest_.content.files;
  // Index 0 is the manifest and has returned above, so the subtraction cannot wrap. Index 2 takes
  // files[1], and messages call it entry 3.
  const uint64_t n = index - 1;
  if (n >= files.size()) {
    name_ = FallbackName(entry.id);
    return "entry " + std::to_string(index + 1) + " (id " + IdText(entry.id) +
           ") is not in the manifest, which lists " + std::to_string(files.size()) + " files";
  }
  file_ = &files[static_cast<size_t>(n)];
  name_ = file_->path;
  if (file_->id != entry.id)
    return What() + ": the manifest gives this file the id " + IdText(file_->id);
  if (file_->size != entry.size) {
    return What() + ": its entry holds " + std::to_string(entry.size) + " bytes, the manifest " +
           std::to_string(file_->size);
  }
  return "";
}

void ManifestCheck::Update(const uint8_t* data, size_t size) {
  if (file_ != nullptr) digest_.Update(data, size);
}

std::string ManifestCheck::End() {
  if (file_ == nullptr) return "";
  ++files_seen_;
  bytes_seen_ += file_->size;
  if (digest_.Final() != file_->sha256)
    return What() + ": its data differ from the manifest's SHA-256 (the setup is damaged)";
  return "";
}

std::string ManifestCheck::Finish() const {
  if (!manifest_.present) return "";
  const size_t files = manifest_.content.files.size();
  // Finds a container that ends too early. An entry past the list is reported by Begin and, with
  // `file_` null, is not counted by End.
  if (files_seen_ != files) {
    return "the container ends after " + std::to_string(files_seen_) + " of the manifest's " +
           std::to_string(files) + " files";
  }
  if (bytes_seen_ != manifest_.data_bytes) {
    return "the files hold " + std::to_string(bytes_seen_) + " bytes, the manifest's total is " +
           std::to_string(manifest_.data_bytes);
  }
  return "";
}

}  // namespace qmbpack
