// `qmbpack build`: the four steps of build_plan.h, and the third of them here, the build itself:
// the id map written before compression starts, then pack/'s BuildSetupFile with progress on a
// terminal (or each payload file named as it goes in), the setup file and the id map both complete
// before either is renamed into place.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "container/format.h"
#include "pack/entry_ids.h"
#include "pack/input_file.h"
#include "pack/manifest_writer.h"
#include "pack/output_file.h"
#include "pack/pe_sections.h"
#include "pack/sha256.h"
#include "tools/qmbpack/build_plan.h"
#include "tools/qmbpack/progress.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace pack = qmb::pack;
namespace {

// Prints each payload entry as its header goes into the encoder, from the progress of the stream
// (64 header bytes and the data of each entry, in container order).
class VerboseList {
 public:
  // `start`: where the first payload file's header begins in the entry stream (after the
  // manifest).
  VerboseList(const std::vector<PayloadFile>& payload, uint64_t start)
      : payload_(payload), start_(start) {}
  void Update(uint64_t done) {
    while (next_ < payload_.size() && done >= start_ + ENTRY_HEADER_SIZE) {
      std::printf("%s %s\n", IdText(payload_[next_].id).c_str(),
                  TerminalText(payload_[next_].name).c_str());
      start_ += ENTRY_HEADER_SIZE + payload_[next_].facts.size;
      ++next_;
    }
    std::fflush(stdout);
  }

 private:
  const std::vector<PayloadFile>& payload_;
  size_t next_ = 0;
  uint64_t start_ = 0;
};

// The SHA-256 of every payload file, read whole in a pass before the build; the container writer
// checks them again as it packs each file. A file whose size is no longer the one planned is
// named.
int ComputeDigests(const BuildPlan& plan, bool show, pack::Manifest* manifest) {
  uint64_t total = 0, done = 0;
  for (const PayloadFile& f : plan.payload) total += f.facts.size;
  Progress progress("digests", show);
  std::vector<uint8_t> piece(1u << 20);
  for (size_t i = 0; i < plan.payload.size(); ++i) {
    const PayloadFile& f = plan.payload[i];
    pack::InputFile in;
    std::string problem = in.Open(f.path);
    if (!problem.empty()) return Fail(problem);
    pack::Sha256 digest;
    uint64_t size = 0;
    for (;;) {
      size_t got = 0;
      if (!(problem = in.Read(piece.data(), piece.size(), &got)).empty()) return Fail(problem);
      if (got == 0) break;
      digest.Update(piece.data(), got);
      size += got;
      done += got;
      progress.Update(done, total);
    }
    if (size != f.facts.size) {
      return Fail(Quote(f.path) + ": changed while the build read it (" + std::to_string(size) +
                  " bytes, " + std::to_string(f.facts.size) + " before)");
    }
    manifest->files[i].sha256 = digest.Final();
  }
  progress.Finish();
  return kExitOk;
}

// The manifest as the payload container's first entry; its times are those of the newest file or
// folder it lists, so that the same inputs give the same bytes.
int ManifestEntry(const pack::Manifest& manifest, pack::ContainerEntry* entry) {
  std::vector<uint8_t> bytes;
  const std::string problem = pack::WriteManifest(manifest, &bytes);
  if (!problem.empty()) return Fail("the manifest: " + problem);
  uint64_t newest = 0;
  for (const pack::ManifestFile& f : manifest.files) newest = std::max(newest, f.last_write_time);
  for (const pack::ManifestFolder& f : manifest.folders)
    newest = std::max(newest, f.last_write_time);
  entry->id = MANIFEST_ENTRY_ID;
  entry->data = pack::EntryData::Bytes(std::move(bytes));
  entry->creation_time = entry->last_write_time = newest;
  entry->attributes = pack::PayloadEntryAttributes(MANIFEST_ENTRY_ID);
  return kExitOk;
}

}  // namespace

std::vector<VersionOption> VersionOptions() {
  return {{"--product-name", "ProductName"},
          {"--product-version", "ProductVersion"},
          {"--company-name", "CompanyName"},
          {"--legal-copyright", "LegalCopyright"},
          {"--email", "Email"},
          {"--web-site", "WebSite"},
          {"--file-description", "FileDescription"},
          {"--file-version", "FileVersion"},
          {"--original-filename", "OriginalFilename"},
          {"--arguments", "Arguments"},
          {"--special-build", "SpecialBuild"}};
}

int ExecuteBuild(const BuildSettings& s, const BuildPlan& plan, BuildOutcome* outcome) {
  // The id map, complete before compression starts; renamed into place after the setup file.
  pack::OutputFile id_map;
  if (!s.id_map.empty()) {
    std::string problem = id_map.Create(s.id_map);
    if (problem.empty()) {
      problem = id_map.Write(reinterpret_cast<const uint8_t*>(plan.id_map_text.data()),
                             plan.id_map_text.size());
    }
    if (!problem.empty()) return Fail(problem);
  }

  pack::SetupRequest request = plan.request;
  const bool progress = !s.quiet && !s.verbose && !s.json;
  pack::Manifest manifest = plan.manifest;
  if (int r = ComputeDigests(plan, progress, &manifest)) return r;
  for (size_t i = 0; i < request.payload.size(); ++i) {
    request.payload[i].check_sha256 = true;
    request.payload[i].sha256 = manifest.files[i].sha256;
  }
  pack::ContainerEntry manifest_entry;
  if (int r = ManifestEntry(manifest, &manifest_entry)) return r;
  const uint64_t manifest_size = manifest_entry.data.bytes.size();
  request.payload.insert(request.payload.begin(), std::move(manifest_entry));
  Progress engine_progress("engine", progress), payload_progress("payload", progress);
  VerboseList verbose(plan.payload, ENTRY_HEADER_SIZE + manifest_size);
  request.engine_options.progress = [&](uint64_t done, uint64_t total) {
    engine_progress.Update(done, total);
  };
  request.payload_options.progress = [&](uint64_t done, uint64_t total) {
    payload_progress.Update(done, total);
    if (s.verbose) verbose.Update(done);
  };
  std::string problem = pack::BuildSetupFile(request, s.output, &outcome->setup);
  engine_progress.Finish();
  payload_progress.Finish();
  if (!problem.empty()) return Fail(problem);
  const std::string large = pack::LargeImageWarning(outcome->setup.image_size);
  if (!large.empty()) Warn(Quote(s.output) + ": " + large);
  if (!s.id_map.empty() && !(problem = id_map.Commit()).empty()) return Fail(problem);

  outcome->engine_bytes = plan.engine.size;
  for (const PayloadFile& f : plan.payload) outcome->payload_bytes += f.facts.size;
  return kExitOk;
}

int RunBuild(const BuildOptions& options) {
  pack::InstallInterruptCleanup();
  const auto start = std::chrono::steady_clock::now();
  BuildSettings settings;
  if (int r = ReadBuildSettings(options, &settings)) return r;
  BuildPlan plan;
  if (int r = PlanBuild(settings, &plan)) return r;
  BuildOutcome outcome;
  if (int r = ExecuteBuild(settings, plan, &outcome)) return r;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ReportBuild(settings, plan, outcome);
  return kExitOk;
}

}  // namespace qmbpack
