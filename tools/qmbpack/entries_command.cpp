// `qmbpack list` and `qmbpack extract`: one container's entries, through the launcher's reader.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <set>

#include "pack/file_facts.h"
#include "pack/output_file.h"
#include "pack/setup_build.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/findings.h"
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
    return Fail("\"" + file + "\": has no " + c.section_name + " section: it is not a setup executable");
  }
  if (!c.prefix_problem.empty()) {
    return Fail("\"" + file + "\": " + c.role + " container: " + c.prefix_problem);
  }
  return kExitOk;
}

}  // namespace

int RunList(const std::string& file, const std::string& which) {
  SetupInfo info;
  ContainerInfo* c = nullptr;
  if (int r = OpenContainer(file, which, &info, &c)) return r;
  // Entries are printed as they come, so that a damaged stream still shows what came before it.
  std::printf("%-16s %12s %-10s %-23s %-15s %s\n", "id", "size", "attributes", "last write",
              "product version", "file version");
  const ExtractChoice print = [](const WalkedEntry& e) {
    std::printf("%-16s %12" PRIu64 " %-10s %-23s %-15s %s\n", IdText(e.id).c_str(), e.size,
                Hex32(e.attributes).c_str(), pack::FormatFileTime(e.last_write_time).c_str(),
                pack::FormatVersion(e.product_version).c_str(), pack::FormatVersion(e.file_version).c_str());
    return std::string();
  };
  WalkEntries(info, c, print);
  std::fflush(stdout);
  if (!c->walk.problem.empty()) return Fail("\"" + file + "\": " + c->role + " container: " + c->walk.problem);
  return kExitOk;
}

int RunExtract(const ExtractOptions& o) {
  pack::InstallInterruptCleanup();
  std::set<uint64_t> wanted;
  for (const std::string& text : o.ids) {
    uint64_t id = 0;
    const std::string problem = pack::ParseEntryId(text, &id);
    if (!problem.empty()) return Fail("--id: " + problem);
    wanted.insert(id);
  }
  if (!o.output.empty() && (o.all || wanted.size() != 1)) {
    std::fprintf(stderr, "qmbpack: --output names the file of one entry: give exactly one --id\n");
    return kExitUsage;
  }
  if (o.output.empty()) {
    std::error_code error;
    if (!fs::is_directory(fs::u8path(o.output_dir), error)) {
      return Fail("\"" + o.output_dir + "\": no such folder");
    }
  }
  SetupInfo info;
  ContainerInfo* c = nullptr;
  if (int r = OpenContainer(o.file, o.container, &info, &c)) return r;

  // Each entry goes to a temporary name beside its target and is renamed once it is whole: when
  // the walk has read the next header, or has reached the end marker behind it.
  pack::TemporaryPath current;
  std::set<uint64_t> found;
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
    const std::string target =
        !o.output.empty() ? o.output : (fs::u8path(o.output_dir) / (IdText(e.id) + ".bin")).u8string();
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
