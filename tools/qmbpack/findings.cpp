// Gathering a setup executable's facts.
#include "tools/qmbpack/findings.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iostream>

#include "cmdline/appended_args.h"
#include "container/format.h"
#include "pack/pe_sections.h"
#include "pack/version_resource.h"
#include "tools/qmbpack/commands.h"

namespace qmbpack {
namespace {

// Collects what a setup executable holds into one SetupInfo, so that the commands only have to
// show or judge it. InspectSetup opens the image first, because the prefixes, version values,
// icons and appended block are found through it. WalkEntries has to come later, as it relies on
// the section and the prefix verdict that InspectSetup leaves. ForEachFile runs a command's work
// over several files and combines the exit codes.
void ReadPrefix(const SetupInfo& info, ContainerInfo* c) {
  if (c->section == nullptr) return;
  const uint64_t offset = c->section->pointer_to_raw_data;
  const uint64_t size = info.image.file_size;
  // The subtraction happens only when offset is below size, so it cannot wrap. In a file of 1000
  // bytes, a section at 960 gives 40 bytes and one at 1200 gives none.
  const size_t want = offset >= size                            ? 0
                      : size - offset < CONTAINER_STREAM_OFFSET ? static_cast<size_t>(size - offset)
                                                                : CONTAINER_STREAM_OFFSET;
  if (want > 0) qmb::pack::ReadFileRange(info.image.path, offset, want, &c->prefix);
  c->prefix_problem = CheckPrefix(c->prefix);
  constexpr size_t kLengthAt = offsetof(ContainerHeader, ContainerLength);
  if (c->prefix.size() >= kLengthAt + 4)
    c->container_length = ReadLe32(c->prefix.data() + kLengthAt);
}

// The resource is parsed once and every value read from its node: a resource of many strings
// costs time in proportion to its size.
void ReadVersionValues(const std::vector<uint8_t>& head, VersionInfo* version) {
  version->has_fixed =
      qmb::pack::ReadFixedVersion(head, &version->product_version, &version->file_version);
  std::vector<qmb::pack::VersionNode> nodes;
  version->problem = qmb::pack::ReadVersionNodes(head, &nodes);
  if (!version->problem.empty()) return;
  std::u16string table;
  version->problem = qmb::pack::VersionStringTable(head, nodes, &table);
  if (!version->problem.empty()) return;
  // Strings are the nodes below a string table: root, StringFileInfo, table, string.
  bool in_strings = false, in_table = false;
  for (const qmb::pack::VersionNode& n : nodes) {
    // A parent precedes its children in the list, so two flags are enough to remember the branch.
    // A depth 2 node resets in_table, which keeps strings of another language table, or of a block
    // other than StringFileInfo, out of the values.
    if (n.depth == 1) in_strings = n.key == u"StringFileInfo";
    if (n.depth == 2) in_table = in_strings && n.key == table;
    if (n.depth != 3 || !in_table) continue;
    version->values.emplace_back(n.key, qmb::pack::VersionNodeText(head, n));
  }
}

}  // namespace

std::u16string LauncherBlockText(const qmb::pack::SetupImage& image) {
  if (image.tail.empty()) return u"";
  WCHAR* text = ScanAppendedBlock(image.tail.data(), image.tail.data() + image.tail.size());
  if (text == nullptr) return u"";
  std::u16string result;
  // The scan's buffer ends with a zero character and is released here, so the text is copied out
  // before MemFree.
  for (const WCHAR* p = text; *p != 0; ++p) result.push_back(static_cast<char16_t>(*p));
  MemFree(text);
  return result;
}

std::string InspectSetup(const std::string& path, SetupInfo* info, bool with_checksum) {
  std::string problem = qmb::pack::OpenSetupImage(path, &info->image);
  if (!problem.empty()) return problem;
  const qmb::pack::SetupImage& image = info->image;

  info->engine.role = "engine";
  info->engine.section_name = qmb::pack::kEngineSectionName;
  info->engine.section = image.EngineSection();
  info->payload.role = "payload";
  info->payload.section_name = qmb::pack::kPayloadSectionName;
  info->payload.section = image.PayloadSection();
  ReadPrefix(*info, &info->engine);
  ReadPrefix(*info, &info->payload);

  ReadVersionValues(image.head, &info->version);
  info->icons_problem = qmb::pack::ReadIconGroup(image.head, &info->icons);

  if (image.block.present) {
    info->appended.present = true;
    info->appended.form = image.block.form;
    info->appended.start = image.block.start;
    // The block is taken to reach the end of the file: one starting at 4900 in a file of 5000
    // bytes has 100.
    info->appended.bytes = image.file_size - image.block.start;
    info->appended.text = LauncherBlockText(image);
  }

  if (with_checksum) {
    info->checksum_problem =
        qmb::pack::ComputeFileChecksum(path, image.pe.checksum_offset, &info->checksum);
  }
  // Success here means only that the image opened; prefix, version, icon and checksum problems
  // stay in their own fields for the caller to look at.
  return "";
}

int ForEachFile(const std::vector<std::string>& files, bool json,
                const std::function<int(const std::string& file, JsonWriter* json)>& one) {
  JsonWriter writer(std::cout);
  const bool array = json && files.size() > 1;
  if (array) writer.BeginArray();
  int code = kExitOk;
  for (const std::string& file : files) {
    // A failed write shows up here after the previous file's flush, so the remaining files are not
    // read for nothing.
    if (StandardOutputFailed()) break;
    code = std::max(code, one(file, json ? &writer : nullptr));
    FlushOutput();
  }
  if (array) writer.EndArray();
  return code;
}

void WalkEntries(const SetupInfo& info, ContainerInfo* c, const EntryChoice& choice,
                 const WalkProgress& progress) {
  // Without a section or with a bad prefix, c->walk keeps the values it had.
  if (c->section == nullptr || !c->prefix_problem.empty()) return;
  WalkContainer(info.image.path, c->section->pointer_to_raw_data, choice, &c->walk, progress);
}

}  // namespace qmbpack
