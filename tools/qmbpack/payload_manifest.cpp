// The manifest for the reading commands: the first entry's bytes collected (at most the format's
// limit), parsed by the payload library, every name checked again as an engine checks it, and
// each later entry followed against its record.
#include "tools/qmbpack/payload_manifest.h"

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <map>

#include "container/format.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace pack = qmb::pack;
namespace {

// The library's parse of the manifest bytes into `out`; an empty string or the problem.
std::string Parse(const std::vector<uint8_t>& bytes, PayloadManifest* out);

// The names of a parsed manifest as an engine checks them before it writes anything: each by
// the payload name rules, no two under one name key.
std::string CheckNames(const pack::Manifest& m) {
  std::map<std::u16string, std::string> keys;
  const auto check = [&keys](const std::string& path) -> std::string {
    const std::string problem = pack::NameProblem(path);
    if (!problem.empty()) return "the name \"" + path + "\" is refused: " + problem;
    auto [at, fresh] = keys.emplace(pack::NameKey(path), path);
    if (!fresh) {
      return "the names \"" + at->second + "\" and \"" + path +
             "\" name the same file on Windows, which folds case";
    }
    return "";
  };
  for (const pack::ManifestFolder& f : m.folders) {
    if (std::string problem = check(f.path); !problem.empty()) return problem;
  }
  for (const pack::ManifestFile& f : m.files) {
    if (std::string problem = check(f.path); !problem.empty()) return problem;
  }
  if (m.has_run) {
    const std::string problem = pack::NameProblem(m.run_program);
    if (!problem.empty())
      return "the program to run \"" + m.run_program + "\" is refused: " + problem;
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
    if (!first || e.id != MANIFEST_ENTRY_ID) {
      whole = !first;
      action.stop = true;
      return action;
    }
    first = false;
    manifest->entry_size = e.size;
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
  if (!whole && !container->walk.ended) {
    manifest->problem = container->walk.problem.empty() ? "the manifest cannot be read"
                                                        : container->walk.problem;
    return;
  }
  std::string problem = Parse(bytes, manifest);
  if (problem.empty()) problem = CheckNames(manifest->content);
  if (problem.empty() &&
      !std::equal(manifest->content.package_id.begin(), manifest->content.package_id.end(),
                  container->prefix.begin() + 48)) {
    problem = "its PackageId differs from the container's";
  }
  if (!problem.empty()) {
    manifest->problem = "the manifest: " + problem;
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
