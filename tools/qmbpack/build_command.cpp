// `qmbpack build`: the four steps of build_plan.h, and the third of them here, the build itself:
// the id map written before compression starts, then pack/'s BuildSetupFile with progress on a
// terminal (or each payload file named as it goes in), the setup file and the id map both complete
// before either is renamed into place.
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "container/format.h"
#include "pack/output_file.h"
#include "pack/pe_sections.h"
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
  explicit VerboseList(const std::vector<PayloadFile>& payload) : payload_(payload) {}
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
  Progress engine_progress("engine", progress), payload_progress("payload", progress);
  VerboseList verbose(plan.payload);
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
  BuildOutcome outcome;
  int r = PlanBuild(settings, &plan);
  if (r == kExitOk) r = ExecuteBuild(settings, plan, &outcome);
  if (r != kExitOk) {
    if (settings.json) ReportFailure(settings, LastFailure());
    return r;
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ReportBuild(settings, plan, outcome);
  return kExitOk;
}

}  // namespace qmbpack
