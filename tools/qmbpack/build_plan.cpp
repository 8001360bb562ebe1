// `qmbpack build`, second step: the plan. Every input is read or looked at and every output
// checked before anything is written, so that each refusal leaves nothing behind.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include "container/format.h"
#include "pack/entry_ids.h"
#include "pack/icon_resource.h"
#include "pack/input_file.h"
#include "pack/pe_image.h"
#include "pack/pe_sections.h"
#include "pack/setup_inputs.h"
#include "pack/version_resource.h"
#include "tools/qmbpack/build_plan.h"
#include "tools/qmbpack/id_map.h"
#include "tools/qmbpack/launcher_path.h"
#include "tools/qmbpack/output_rule.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace fs = std::filesystem;
namespace pack = qmb::pack;
namespace {

// The launcher: given, or the one installed with the tool; read whole and checked, and every text
// value checked against its slot.
int PlanLauncher(const BuildSettings& s, BuildPlan* plan, std::vector<Input>* inputs) {
  plan->launcher = s.launcher;
  plan->launcher_source = "given";
  if (plan->launcher.empty()) {
    plan->launcher = FindLauncher(&plan->launcher_source);
    if (plan->launcher.empty()) return Fail("no --launcher given, and " + plan->launcher_source);
  }
  const std::string& path = plan->launcher;
  std::vector<uint8_t> launcher;
  std::string problem = pack::ReadInputFile(path, pack::kMaxLauncherFile, "a launcher", &launcher);
  if (!problem.empty()) return Fail(problem);
  if (!(problem = pack::CheckLauncher(launcher)).empty()) return Fail(Quote(path) + ": " + problem);
  for (const auto& [option, value] : s.values) {
    size_t limit = 0;
    problem = pack::VersionSlotLimit(launcher, value.key, &limit);
    if (!problem.empty()) return Fail(Quote(path) + ": " + problem);
    if (value.text.size() > limit) {
      return Fail(option + ": " + std::to_string(value.text.size()) + " UTF-16 units, but the " +
                  std::string(value.key.begin(), value.key.end()) + " slot of " + Quote(path) +
                  " holds at most " + std::to_string(limit));
    }
  }
  Input input{{}, "the launcher", path};
  bool exists = false;
  if (pack::RegularFileIdentity(path, &input.identity, &exists)) inputs->push_back(input);

  // The icon: read, checked, and tried on the launcher, so that the build cannot fail on it.
  if (!s.icon.empty()) {
    std::vector<uint8_t> icon;
    problem = pack::ReadInputFile(s.icon, pack::kMaxIconFile, "an icon file", &icon);
    if (!problem.empty()) return Fail(problem);
    if (!(problem = pack::ParseIconFile(icon, &plan->request.icon)).empty())
      return Fail(Quote(s.icon) + ": " + problem);
    if (!(problem = pack::ReplaceIcons(&launcher, plan->request.icon)).empty())
      return Fail(Quote(path) + ": cannot take the icon: " + problem);
    Input icon_input{{}, "the icon", s.icon};
    if (pack::RegularFileIdentity(s.icon, &icon_input.identity, &exists))
      inputs->push_back(icon_input);
  }
  return kExitOk;
}

// The engine library, read whole and checked.
// Without --engine, the setup engine installed with the tool.
int PlanEngine(const BuildSettings& s, BuildPlan* plan, std::vector<Input>* inputs) {
  plan->engine_path = s.engine;
  plan->engine_source = "given";
  if (plan->engine_path.empty()) {
    plan->engine_path = FindEngine(&plan->engine_source);
    if (plan->engine_path.empty()) return Fail("no --engine given, and " + plan->engine_source);
  }
  const std::string& path = plan->engine_path;
  pack::FileFacts* facts = &plan->engine;
  std::vector<uint8_t> engine;
  std::string problem =
      pack::ReadInputFile(path, pack::kMaxEngineFile, "an engine library", &engine);
  if (!problem.empty()) return Fail(problem);
  if (!(problem = pack::CheckEngineLibrary(engine)).empty())
    return Fail(Quote(path) + ": " + problem);
  if (!(problem = pack::ReadFileFacts(path, facts)).empty()) return Fail(problem);
  inputs->push_back({facts->identity, "the engine", path});
  return kExitOk;
}

// The payload's files with their ids and facts: --entry files in the order given, then each
// folder's files sorted by their paths below it; the entries with ids of the fixed pattern then
// go first.
int PlanPayload(const BuildSettings& s, BuildPlan* plan, std::vector<Input>* inputs,
                std::vector<FolderFile>* folders) {
  std::vector<PayloadFile>& payload = plan->payload;
  for (const EntryRequest& e : s.entries) {
    const std::string installed =
        e.name.empty() ? fs::u8path(e.path).filename().u8string() : e.name;
    payload.push_back({e.id, e.path, e.path, installed, {}});
  }
  ExcludeRules excludes = s.excludes;
  for (const std::string& file : s.exclude_files) {
    const std::string problem = excludes.AddFile(file);
    if (!problem.empty()) return Fail(problem);
    AddInput(file, "the file of patterns", inputs);
  }
  for (const std::string& folder : s.folders) {
    std::vector<FolderFile> files;
    if (int r = WalkFolder(folder, &excludes, &files, folders)) return r;
    for (const FolderFile& f : files)
      payload.push_back({pack::FolderEntryId(f.relative), f.path, f.relative, f.relative, {}});
  }
  for (const std::string& origin : excludes.Unused())
    Warn(origin + ": excludes nothing below the folders");

  std::unordered_map<uint64_t, const PayloadFile*> seen;
  for (const PayloadFile& f : payload) {
    if (f.id == MANIFEST_ENTRY_ID) {
      return Fail(Quote(f.path) + ": entry id " + IdText(f.id) +
                  " is the manifest's, which the build writes itself");
    }
    auto [at, fresh] = seen.emplace(f.id, &f);
    if (!fresh) {
      return Fail(Quote(f.path) + ": entry id " + IdText(f.id) + " is already taken by " +
                  Quote(at->second->path) + "; each id may occur once in a container");
    }
  }
  // Names first, so that a name no engine would write is refused before the file is opened (on
  // Windows a device name opens the device).
  for (const PayloadFile& f : payload) {
    const std::string problem = pack::NameProblem(f.installed);
    if (!problem.empty())
      return Fail(Quote(f.path) + ": cannot be installed as \"" + f.installed + "\": " + problem);
  }
  for (PayloadFile& f : payload) {
    const std::string problem = pack::ReadFileFacts(f.path, &f.facts);
    if (!problem.empty()) return Fail(problem);
    inputs->push_back({f.facts.identity, "the payload file", f.path});
  }
  pack::OrderPayload(&payload, [](const PayloadFile& f) { return f.id; });
  return kExitOk;
}

// A FILETIME clamped to the moment of --source-date-epoch, as the build clamps the entries'.
uint64_t Clamped(const BuildSettings& s, uint64_t filetime) {
  if (s.source_date_epoch < 0) return filetime;
  return std::min(filetime, pack::FileTimeFromUnix(s.source_date_epoch, 0));
}

// The manifest of the payload, all but the digests: every name checked as a reader checks it, no
// two names that Windows takes for one, every folder of a file's path (those of --folder also
// when empty) with its time, and the texts and program of the command line.
int PlanManifest(const BuildSettings& s, const std::vector<FolderFile>& walked, BuildPlan* plan) {
  pack::Manifest& m = plan->manifest;
  std::copy(s.package_id.begin(), s.package_id.end(), m.package_id.begin());
  m.product_name = s.product_name;
  m.product_version = s.product_version;
  m.install_dir = s.install_dir;
  m.has_run = s.has_run;
  m.run_program = s.run_program;
  m.run_arguments = s.run_arguments;
  m.run_no_wait = s.run_no_wait;

  struct Taken {
    std::string installed;
    std::string source;  // the file or folder it comes from
    bool folder;
  };
  std::map<std::u16string, Taken> taken;
  // A path of the manifest: refused when it breaks a rule or when another path has its key; the
  // same folder from two --folder roots is one folder.
  const auto take = [&](const std::string& installed, const std::string& source,
                        bool folder) -> int {
    const std::string problem = pack::NameProblem(installed);
    if (!problem.empty()) {
      return Fail(Quote(source) + ": cannot be installed as \"" + installed + "\": " + problem);
    }
    auto [at, fresh] = taken.emplace(pack::NameKey(installed), Taken{installed, source, folder});
    if (fresh || (folder && at->second.folder && at->second.installed == installed)) return kExitOk;
    return Fail(Quote(source) + ": its name \"" + installed + "\" and \"" + at->second.installed +
                "\" of " + Quote(at->second.source) +
                " name the same file on Windows, which folds case");
  };
  std::map<std::string, uint64_t> folder_times;  // path -> last-write time
  std::set<std::string> walked_paths;
  for (const FolderFile& f : walked) {
    if (int r = take(f.relative, f.path, true)) return r;
    walked_paths.insert(f.relative);
    uint64_t& time = folder_times[f.relative];
    time = std::max(time, Clamped(s, pack::FolderLastWriteTime(f.path)));
  }
  for (const PayloadFile& f : plan->payload) {
    if (int r = take(f.installed, f.path, false)) return r;
    // A folder only a --entry name gives takes the time of the newest file in it.
    for (const std::string& parent : pack::ParentFolders(f.installed)) {
      if (int r = take(parent, f.path, true)) return r;
      if (walked_paths.count(parent) == 0) {
        uint64_t& time = folder_times[parent];
        time = std::max(time, Clamped(s, f.facts.last_write_time));
      }
    }
    pack::ManifestFile file;
    file.id = f.id;
    file.size = f.facts.size;
    file.attributes = pack::PayloadEntryAttributes(f.id);
    file.last_write_time = Clamped(s, f.facts.last_write_time);
    file.path = f.installed;
    m.files.push_back(file);
  }
  // In the order of their paths: a parent, a prefix of its children's paths, comes first.
  for (const auto& [path, time] : folder_times) {
    pack::ManifestFolder folder;
    folder.path = path;
    folder.last_write_time = time;
    m.folders.push_back(folder);
  }
  if (s.has_run) {
    const auto found = taken.find(pack::NameKey(s.run_program));
    const bool is_file =
        found != taken.end() &&
        std::any_of(m.files.begin(), m.files.end(),
                    [&](const pack::ManifestFile& f) { return f.path == found->second.installed; });
    if (!is_file) {
      return Fail("--run: the program \"" + s.run_program + "\" is not one of the payload's files");
    }
    m.run_program = found->second.installed;
  }
  return kExitOk;
}

}  // namespace

int PlanBuild(const BuildSettings& s, BuildPlan* plan) {
  std::vector<Input> inputs;
  if (int r = PlanLauncher(s, plan, &inputs)) return r;
  if (int r = PlanEngine(s, plan, &inputs)) return r;
  std::vector<FolderFile> folders;
  if (int r = PlanPayload(s, plan, &inputs, &folders)) return r;
  if (int r = PlanManifest(s, folders, plan)) return r;
  for (const std::string& file : s.response_files) AddInput(file, "the response file", &inputs);

  if (int r = CheckOutput(s.output, "--output", true, s.force, inputs)) return r;
  if (!s.id_map.empty()) {
    if (int r = CheckOutput(s.id_map, "--id-map", false, s.force, inputs)) return r;
    if (SameFile(s.id_map, s.output))
      return Fail(Quote(s.id_map) + ": --id-map and --output name the same file");
  }

  pack::SetupRequest& request = plan->request;
  request.launcher_path = plan->launcher;
  request.engine = pack::EntryFromFile(ENGINE_ENTRY_ID, plan->engine_path,
                                       pack::kEngineEntryAttributes, plan->engine);
  for (const PayloadFile& f : plan->payload) {
    request.payload.push_back(
        pack::EntryFromFile(f.id, f.path, pack::PayloadEntryAttributes(f.id), f.facts));
    if (!s.id_map.empty()) plan->id_map_text += IdMapLine(f.id, f.name) + "\n";
  }
  request.package_id = s.package_id;
  request.engine_options = s.engine_options;
  request.payload_options = s.payload_options;
  for (const auto& value : s.values) request.version_values.push_back(value.second);
  request.fixed_versions = s.fixed_versions;
  request.source_date_epoch = s.source_date_epoch;
  request.placement.page_align = s.page_align;
  return kExitOk;
}

}  // namespace qmbpack
