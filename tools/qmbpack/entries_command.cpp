// `qmbpack list` and `qmbpack extract`: one container's entries, through the launcher's reader,
// with the names of an id map where one is given; progress on a terminal while they are decoded.
// list takes several files; extract writes through OutputTree (pack/output_tree.h), the one place
// where a name becomes a path.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "pack/appended_args.h"
#include "pack/entry_ids.h"
#include "pack/file_facts.h"
#include "pack/output_file.h"
#include "pack/output_tree.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/entry_json.h"
#include "tools/qmbpack/findings.h"
#include "tools/qmbpack/id_map.h"
#include "tools/qmbpack/payload_manifest.h"
#include "tools/qmbpack/progress.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace fs = std::filesystem;
namespace pack = qmb::pack;
namespace {

// The container chosen by --container, or the reason it cannot be read.
std::string OpenContainer(const std::string& file, const std::string& which, SetupInfo* info,
                          ContainerInfo** container) {
  std::string problem = InspectSetup(file, info, false);
  if (!problem.empty()) return problem;
  *container = which == "engine" ? &info->engine : &info->payload;
  const ContainerInfo& c = **container;
  if (c.section == nullptr) {
    return Quote(file) + ": has no " + c.section_name + " section: it is not a setup executable";
  }
  if (!c.prefix_problem.empty())
    return Quote(file) + ": " + c.role + " container: " + c.prefix_problem;
  return "";
}

// Shows the walk's progress on a terminal, out of the way of the lines printed meanwhile.
WalkProgress ShowProgress(Progress* progress) {
  return [progress](uint64_t done, uint64_t total) { progress->Update(done, total); };
}

// The names of the id map at `path`, if one is given.
int LoadNames(const std::string& path, std::map<uint64_t, std::string>* names) {
  if (path.empty()) return kExitOk;
  const std::string problem = ReadIdMap(path, names);
  return problem.empty() ? kExitOk : Fail(problem);
}

// Lists one file: a table, or an object of `json` (written also when the file cannot be read, with
// the problem in it). The payload's names come from its manifest, else from the id map.
int ListOne(const ListOptions& o, const std::map<uint64_t, std::string>& names,
            const std::string& file, JsonWriter* json) {
  SetupInfo info;
  ContainerInfo* c = nullptr;
  std::string problem = OpenContainer(file, o.container, &info, &c);
  PayloadManifest manifest;
  if (problem.empty() && o.container == "payload") {
    ReadPayloadManifest(info, c, &manifest);
    if (!manifest.problem.empty())
      problem = Quote(file) + ": " + c->role + " container: " + manifest.problem;
  }
  ManifestCheck check(manifest);
  const bool named = manifest.present || !o.id_map.empty();
  const auto name_of = [&](uint64_t id) -> const std::string* {
    if (manifest.present) return &check.name();
    const auto found = names.find(id);
    return found == names.end() ? nullptr : &found->second;
  };
  // Entries are printed as they come, so that a damaged stream still shows what came before it.
  if (json != nullptr) {
    json->BeginObject();
    json->FieldString("file", file);
    json->FieldString("container", o.container);
    json->FieldBool("manifest", manifest.present);
    json->Key("entries");
    json->BeginArray();
  } else if (problem.empty() && !named) {
    std::printf("%-16s %12s %-10s %-23s %-15s %s\n", "id", "size", "attributes", "last write",
                "product version", "file version");
  } else if (problem.empty()) {
    std::printf("%-16s %12s %-10s %-23s %-15s %-15s %s\n", "id", "size", "attributes", "last write",
                "product version", "file version", "name");
  }
  Progress progress("listing " + TerminalText(file), true);
  uint64_t index = 0;
  std::string mismatch;
  const EntryChoice print = [&](const WalkedEntry& e) {
    EntryAction action;
    action.stop = StandardOutputFailed();
    if (action.stop) return action;
    mismatch = check.Begin(e, index++);
    if (!mismatch.empty()) {
      action.stop = true;
      return action;
    }
    progress.Finish();
    const std::string* name = check.is_manifest() ? nullptr : name_of(e.id);
    if (json != nullptr) {
      static const std::string kNone;
      const pack::Sha256Digest* digest = check.file() ? &check.file()->sha256 : nullptr;
      JsonEntry(*json, e,
                !named || check.is_manifest() ? nullptr
                : name != nullptr             ? name
                                              : &kNone,
                digest, check.is_manifest());
    } else {
      std::printf("%-16s %12" PRIu64 " %-10s %-23s %-15s ", IdText(e.id).c_str(), e.size,
                  Hex32(e.attributes).c_str(), pack::FormatFileTime(e.last_write_time).c_str(),
                  pack::FormatVersion(e.product_version).c_str());
      if (!named) {
        std::printf("%s\n", pack::FormatVersion(e.file_version).c_str());
      } else {
        std::printf("%-15s %s\n", pack::FormatVersion(e.file_version).c_str(),
                    check.is_manifest() ? "(manifest)"
                    : name == nullptr   ? "-"
                                        : TerminalText(*name).c_str());
      }
    }
    FlushOutput();
    return action;
  };
  if (problem.empty()) {
    WalkEntries(info, c, print, ShowProgress(&progress));
    if (!mismatch.empty())
      problem = Quote(file) + ": " + c->role + " container: " + mismatch;
    else if (!c->walk.problem.empty())
      problem = Quote(file) + ": " + c->role + " container: " + c->walk.problem;
  }
  progress.Finish();
  if (json != nullptr) {
    json->EndArray();
    json->EndObjectWithProblem(problem);
  }
  return problem.empty() ? kExitOk : Fail(problem);
}

}  // namespace

int RunList(const ListOptions& o) {
  std::map<uint64_t, std::string> names;
  if (int r = LoadNames(o.id_map, &names)) return r;
  // Several files in text: each table under its file's name, a blank line between.
  const bool titled = o.files.size() > 1 && !o.json;
  bool first = true;
  return ForEachFile(o.files, o.json, [&](const std::string& file, JsonWriter* json) {
    if (titled) std::printf("%s%s:\n", first ? "" : "\n", TerminalText(file).c_str());
    first = false;
    return ListOne(o, names, file, json);
  });
}

int RunExtract(const ExtractOptions& o) {
  pack::InstallInterruptCleanup();
  std::set<uint64_t> wanted;
  for (const std::string& text : o.ids) {
    uint64_t id = 0;
    const std::string problem = pack::ParseEntryId(text, &id);
    if (!problem.empty()) return Usage("--id: " + problem);
    wanted.insert(id);
  }
  if (!o.output.empty() && (o.all || wanted.size() != 1)) {
    return Usage("--output names the file of one entry: give exactly one --id");
  }
  std::map<uint64_t, std::string> names;
  if (int r = LoadNames(o.id_map, &names)) return r;
  SetupInfo info;
  ContainerInfo* c = nullptr;
  const std::string unreadable = OpenContainer(o.file, o.container, &info, &c);
  if (!unreadable.empty()) return Fail(unreadable);

  // A payload with a manifest is written under its names, its folders made (empty ones too) and
  // each file's digest checked before the file is given its name.
  PayloadManifest manifest;
  if (o.container == "payload") {
    ReadPayloadManifest(info, c, &manifest);
    if (!manifest.problem.empty())
      return Fail(Quote(o.file) + ": " + c->role + " container: " + manifest.problem);
  }
  ManifestCheck check(manifest);

  // -o FILE is a tree of one file in FILE's folder, which must exist (a bare name: the current
  // folder).
  pack::OutputTree tree;
  const fs::path output = fs::u8path(o.output);
  const std::string problem = o.output.empty()
                                  ? tree.Open(o.output_dir, true, o.overwrite)
                                  : tree.Open(output.parent_path().u8string(), false, o.overwrite);
  if (!problem.empty()) return Fail(problem);
  tree.Protect(o.file);
  if (!o.id_map.empty()) tree.Protect(o.id_map);
  for (const std::string& file : o.response_files) tree.Protect(file);
  const bool tree_of_manifest = manifest.present && o.all;
  if (tree_of_manifest) {
    for (const pack::ManifestFolder& f : manifest.content.folders) {
      const std::string failure = tree.MakeFolder(f.path, false, 0, 0);
      if (!failure.empty()) return Fail(failure);
    }
  }

  // Each entry goes to a temporary file in its folder and is renamed once it is whole and its
  // digest matches: when the walk has read the next header, or has reached the end marker behind
  // it. The first failure ends the walk.
  std::set<uint64_t> found;
  std::string failure;
  bool pending = false;
  WalkedEntry current;
  uint64_t index = 0;
  Progress progress("extracting " + TerminalText(o.file), true);
  const auto finish_current = [&]() {
    if (!pending || !failure.empty()) return;
    pending = false;
    failure = check.End();
    if (!failure.empty()) {
      tree.Discard();
      failure = Quote(o.file) + ": " + failure;
      return;
    }
    const pack::ManifestFile* record = check.file();
    failure = record != nullptr ? tree.Commit(record->last_write_time, record->attributes)
                                : tree.Commit(current.last_write_time, current.attributes);
    if (failure.empty()) {
      progress.Finish();
      std::printf("%s\n", TerminalText(tree.shown()).c_str());
      FlushOutput();
    }
  };
  const EntryChoice choose = [&](const WalkedEntry& e) {
    EntryAction action;
    finish_current();
    action.stop = !failure.empty() || StandardOutputFailed();
    if (action.stop) return action;
    const std::string mismatch = check.Begin(e, index++);
    if (!mismatch.empty()) {
      failure = Quote(o.file) + ": " + c->role + " container: " + mismatch;
      action.stop = true;
      return action;
    }
    if (check.is_manifest() || (!o.all && wanted.count(e.id) == 0)) return action;
    if (!o.all) found.insert(e.id);  // bounded by the ids asked for
    std::string name = IdText(e.id) + ".bin";
    if (!o.output.empty()) {
      name = output.filename().u8string();
    } else if (manifest.present) {
      name = check.name();
    } else if (const auto named = names.find(e.id); named != names.end()) {
      std::u16string wide;
      if (pack::Utf16FromUtf8(named->second, &wide)) {
        name = named->second;
      } else {
        // Windows paths are UTF-16, which such a name has no form in.
        Warn(Quote(o.id_map) + ": the name of entry " + IdText(e.id) +
             " is not valid UTF-8; written as " + name);
      }
    }
    failure = tree.Begin(name);
    if (!failure.empty()) {
      failure += " (entry " + IdText(e.id) + ")";
      action.stop = true;
      return action;
    }
    pending = true;
    current = e;
    action.take = [&](const uint8_t* data, size_t size) {
      check.Update(data, size);
      failure = tree.Write(data, size);
      return failure.empty();
    };
    return action;
  };
  WalkEntries(info, c, choose, ShowProgress(&progress));
  progress.Finish();
  // A failed extraction leaves no folder behind that it made and left empty.
  const auto failed = [&tree](const std::string& what) {
    tree.RemoveMadeFolders();
    return Fail(what);
  };
  if (!failure.empty()) return failed(failure);
  if (!c->walk.problem.empty()) {
    // A stream that stops decoding inside a file's data names the file too.
    const std::string named =
        pending && check.file() != nullptr ? " (the file \"" + check.name() + "\")" : "";
    return failed(Quote(o.file) + ": " + c->role + " container: " + c->walk.problem + named);
  }
  finish_current();
  if (!failure.empty()) return failed(failure);
  // Stopped because standard output cannot be written: RunGuarded names that.
  if (c->walk.stopped) return kExitOk;
  if (o.all) {
    const std::string totals = check.Finish();
    if (!totals.empty()) return failed(Quote(o.file) + ": " + c->role + " container: " + totals);
  }
  // The folders' times last, once nothing more is made in them.
  if (tree_of_manifest) {
    for (const pack::ManifestFolder& f : manifest.content.folders) {
      failure = tree.MakeFolder(f.path, true, f.last_write_time, f.attributes);
      if (!failure.empty()) return failed(failure);
    }
  }
  for (uint64_t id : wanted) {
    if (found.count(id) == 0)
      return failed(Quote(o.file) + ": the " + c->role + " container has no entry " + IdText(id));
  }
  return kExitOk;
}

}  // namespace qmbpack
