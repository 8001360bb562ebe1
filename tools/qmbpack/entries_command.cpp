// `qmbpack list` and `qmbpack extract`: one container's entries, through the launcher's reader,
// with the names of an id map where one is given.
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
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/entry_json.h"
#include "tools/qmbpack/findings.h"
#include "tools/qmbpack/id_map.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace fs = std::filesystem;
namespace pack = qmb::pack;
namespace {

// The container chosen by --container, or the reason it cannot be read.
int OpenContainer(const std::string& file, const std::string& which, SetupInfo* info,
                  ContainerInfo** container) {
  std::string problem = InspectSetup(file, info, false);
  if (!problem.empty()) return Fail(problem);
  *container = which == "engine" ? &info->engine : &info->payload;
  const ContainerInfo& c = **container;
  if (c.section == nullptr) {
    return Fail("\"" + file + "\": has no " + c.section_name +
                " section: it is not a setup executable");
  }
  if (!c.prefix_problem.empty()) {
    return Fail("\"" + file + "\": " + c.role + " container: " + c.prefix_problem);
  }
  return kExitOk;
}

// The names of the id map at `path`, if one is given.
int LoadNames(const std::string& path, std::map<uint64_t, std::string>* names) {
  if (path.empty()) return kExitOk;
  const std::string problem = ReadIdMap(path, names);
  return problem.empty() ? kExitOk : Fail(problem);
}

// Where an entry named `name` in the id map goes below `folder`: the name as a relative path; a
// name that is absolute or climbs out with ".." is written under its last part alone.
fs::path NamedTarget(const std::string& folder, const std::string& name) {
  const fs::path relative = fs::u8path(name).lexically_normal();
  bool climbs = relative.is_absolute() || relative.has_root_name() || relative.has_root_directory();
  for (const fs::path& part : relative) climbs = climbs || part == "..";
  const fs::path inside = climbs ? relative.filename() : relative;
  return fs::u8path(folder) / inside;
}

}  // namespace

int RunList(const ListOptions& o) {
  std::map<uint64_t, std::string> names;
  if (int r = LoadNames(o.id_map, &names)) return r;
  SetupInfo info;
  ContainerInfo* c = nullptr;
  if (int r = OpenContainer(o.file, o.container, &info, &c)) return r;
  const auto name_of = [&](uint64_t id) -> const std::string* {
    const auto found = names.find(id);
    return found == names.end() ? nullptr : &found->second;
  };
  // Entries are printed as they come, so that a damaged stream still shows what came before it.
  JsonWriter json(std::cout);
  if (o.json) {
    json.BeginObject();
    json.FieldString("file", o.file);
    json.FieldString("container", o.container);
    json.Key("entries");
    json.BeginArray();
  } else {
    if (o.id_map.empty()) {
      std::printf("%-16s %12s %-10s %-23s %-15s %s\n", "id", "size", "attributes", "last write",
                  "product version", "file version");
    } else {
      std::printf("%-16s %12s %-10s %-23s %-15s %-15s %s\n", "id", "size", "attributes",
                  "last write", "product version", "file version", "name");
    }
  }
  const ExtractChoice print = [&](const WalkedEntry& e) {
    const std::string* name = name_of(e.id);
    if (o.json) {
      static const std::string kNone;
      JsonEntry(json, e, o.id_map.empty() ? nullptr : name != nullptr ? name : &kNone);
      std::cout.flush();
    } else {
      std::printf("%-16s %12" PRIu64 " %-10s %-23s %-15s ", IdText(e.id).c_str(), e.size,
                  Hex32(e.attributes).c_str(), pack::FormatFileTime(e.last_write_time).c_str(),
                  pack::FormatVersion(e.product_version).c_str());
      if (o.id_map.empty()) {
        std::printf("%s\n", pack::FormatVersion(e.file_version).c_str());
      } else {
        std::printf("%-15s %s\n", pack::FormatVersion(e.file_version).c_str(),
                    name == nullptr ? "-" : TerminalText(*name).c_str());
      }
      std::fflush(stdout);
    }
    return std::string();
  };
  WalkEntries(info, c, print);
  if (o.json) {
    json.EndArray();
    json.Key("problem");
    if (c->walk.problem.empty())
      json.Null();
    else
      json.String(c->walk.problem);
    json.EndObject();
    std::cout.flush();
  }
  std::fflush(stdout);
  if (!c->walk.problem.empty())
    return Fail("\"" + o.file + "\": " + c->role + " container: " + c->walk.problem);
  return kExitOk;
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
  if (o.output.empty()) {
    std::error_code error;
    const fs::path folder = fs::u8path(o.output_dir);
    if (fs::exists(fs::symlink_status(folder, error)) && !fs::is_directory(folder, error)) {
      return Fail(Quote(o.output_dir) + ": not a folder");
    }
    fs::create_directories(folder, error);
    if (error) return Fail(Quote(o.output_dir) + ": cannot be made: " + error.message());
  }
  SetupInfo info;
  ContainerInfo* c = nullptr;
  if (int r = OpenContainer(o.file, o.container, &info, &c)) return r;

  // Each entry goes to a temporary name beside its target and is renamed once it is whole: when
  // the walk has read the next header, or has reached the end marker behind it.
  pack::TemporaryPath current;
  std::set<uint64_t> found;
  std::set<std::string> targets;
  std::string failure;
  const auto finish_current = [&]() {
    if (current.path().empty() || !failure.empty()) return;
    const std::string target = current.target();
    failure = current.Commit();
    if (failure.empty()) std::printf("%s\n", target.c_str());
  };
  const ExtractChoice choose = [&](const WalkedEntry& e) -> std::string {
    finish_current();
    if (!failure.empty() || (!o.all && wanted.count(e.id) == 0)) return "";
    if (!o.all) found.insert(e.id);  // bounded by the ids asked for
    std::string target;
    if (!o.output.empty()) {
      target = o.output;
    } else {
      auto named = names.find(e.id);
      std::u16string wide;
      if (named != names.end() && !pack::Utf16FromUtf8(named->second, &wide)) {
        // The reader writes through UTF-16 paths, which such a name has none of.
        Warn(Quote(o.id_map) + ": the name of entry " + IdText(e.id) +
             " is not valid UTF-8; written as " + IdText(e.id) + ".bin");
        named = names.end();
      }
      const fs::path path = named == names.end()
                                ? fs::u8path(o.output_dir) / (IdText(e.id) + ".bin")
                                : NamedTarget(o.output_dir, named->second);
      std::error_code error;
      if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
      if (error) {
        failure = Quote(path.parent_path().u8string()) + ": cannot be made: " + error.message();
        return "";
      }
      target = path.u8string();
    }
    if (!targets.insert(target).second) {
      failure = Quote(target) + ": two entries would be written to this file (entry " +
                IdText(e.id) + ")";
      return "";
    }
    failure = current.Reserve(target);
    return failure.empty() ? current.path() : "";
  };
  WalkEntries(info, c, choose);
  if (!failure.empty()) return Fail(failure);
  if (!c->walk.problem.empty()) {
    return Fail("\"" + o.file + "\": " + c->role + " container: " + c->walk.problem);
  }
  finish_current();
  if (!failure.empty()) return Fail(failure);
  for (uint64_t id : wanted) {
    if (found.count(id) == 0) {
      return Fail("\"" + o.file + "\": the " + c->role + " container has no entry " + IdText(id));
    }
  }
  return kExitOk;
}

}  // namespace qmbpack
