// `qmbpack build` in four steps, each a function of its own, which RunBuild (commands.h) calls in
// this order:
//   ReadBuildSettings  the command line alone; every problem is a usage error (exit 2), whatever
//                      the files hold;
//   PlanBuild          every input and output gathered and checked before anything is written:
//                      the launcher and its slots, the engine, the payload (--entry, --folder with
//                      its exclusions, each file's facts), and the outputs against the inputs and
//                      against what they may replace;
//   ExecuteBuild       the id map (complete before compression starts) and the setup executable,
//                      each renamed into place only when both are complete;
//   ReportBuild        the summary, as text or JSON (ReportFailure: the JSON of a failed build).
// Part of the qmbpack tool (tools/qmbpack/). Messages and exit codes as commands.h says.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pack/container_writer.h"
#include "pack/file_facts.h"
#include "pack/guid.h"
#include "pack/manifest_writer.h"
#include "pack/setup_build.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/payload_walk.h"

namespace qmbpack {

struct EntryRequest {
  uint64_t id = 0;
  std::string path;  // as given
  std::string name;  // the name installed, as given (ID:NAME=FILE); empty: the file's own name
};

// What the command line says, read and checked.
struct BuildSettings {
  std::string launcher;  // empty: the one installed with qmbpack
  std::string engine;
  std::string output;
  std::string id_map;  // empty: none
  std::string icon;    // empty: the launcher's icons stay
  std::vector<EntryRequest> entries;
  std::vector<std::string> folders;
  ExcludeRules excludes;                   // from --exclude
  std::vector<std::string> exclude_files;  // --exclude-from, read by the plan
  qmb::pack::Guid package_id{};
  // The version resource's text values in UTF-16, each with the option that gave it.
  std::vector<std::pair<std::string, qmb::pack::VersionValue>> values;
  qmb::pack::FixedVersions fixed_versions;  // from --file-version and --product-version
  // Compression and marks of the two containers (pack/container_marks.h), the package id set.
  qmb::pack::ContainerOptions engine_options;
  qmb::pack::ContainerOptions payload_options;
  int64_t source_date_epoch = -1;  // -1: none
  // The manifest's texts and the program to run (each checked by the rules of payload names).
  std::string product_name, product_version, install_dir;
  bool has_run = false;
  std::string run_program;  // '/' between the parts
  std::string run_arguments;
  bool run_no_wait = false;
  bool page_align = false;
  bool force = false;  // an existing output that is no setup executable may be replaced
  bool quiet = false;
  bool verbose = false;
  bool json = false;                        // the summary as JSON
  std::vector<std::string> response_files;  // inputs that no output may be
};

// A payload file as the plan found it.
struct PayloadFile {
  uint64_t id = 0;
  std::string path;       // as given (--entry), or the folder as given and the path below it
  std::string name;       // what the id map shows: the path as given, or the path below the folder
  std::string installed;  // its path in the manifest: below the folder, or the --entry name
  qmb::pack::FileFacts facts;
};

// Everything the build writes, decided.
struct BuildPlan {
  std::string launcher;         // the launcher used
  std::string launcher_source;  // how it was found: "given", "installed beside qmbpack", ...
  qmb::pack::FileFacts engine;  // the engine file's
  std::string engine_path;      // the engine used
  std::string engine_source;    // how it was found: "given", "beside the launcher, ..."
  // The payload in container order; request.payload[i] is payload[i]'s entry. Whatever the build
  // derives from the payload as a whole (the id map below) is made from this list.
  std::vector<PayloadFile> payload;
  qmb::pack::SetupRequest request;  // what BuildSetupFile takes
  std::string id_map_text;          // the id map's lines, when one is asked for
  // The manifest, complete but for the files' digests, which the build computes; its files are
  // `payload` in the same order.
  qmb::pack::Manifest manifest;
};

// What the build did.
struct BuildOutcome {
  qmb::pack::SetupResult setup;
  uint64_t engine_bytes = 0;   // the engine file's size
  uint64_t payload_bytes = 0;  // the payload files' sizes together
  double seconds = 0;          // from the start of the plan to the renames
};

int ReadBuildSettings(const BuildOptions& options, BuildSettings* settings);
int PlanBuild(const BuildSettings& settings, BuildPlan* plan);
int ExecuteBuild(const BuildSettings& settings, const BuildPlan& plan, BuildOutcome* outcome);
void ReportBuild(const BuildSettings& settings, const BuildPlan& plan, const BuildOutcome& outcome);
// With --json, a build that failed after its command line was read: an object of "file" (the
// output) and "problem", as the reading commands give one for a file they cannot read.
void ReportFailure(const BuildSettings& settings, const std::string& problem);

}  // namespace qmbpack
