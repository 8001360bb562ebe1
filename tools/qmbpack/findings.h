// What qmbpack finds in a setup executable, gathered once for `info` (as text or JSON) and
// `verify`: the sections, both containers' prefixes and entries, the version-resource values, the
// appended argument block, the PE checksum and the certificate table. Part of the qmbpack tool
// (tools/qmbpack/).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pack/icon_resource.h"
#include "pack/setup_image.h"
#include "tools/qmbpack/container_walk.h"
#include "tools/qmbpack/json.h"

namespace qmbpack {

struct ContainerInfo {
  const char* role = "";                          // "engine" or "payload"
  const char* section_name = "";                  // ".qmbstub" or ".qmbarch"
  const qmb::pack::PeSection* section = nullptr;  // null when the file has no such section
  std::vector<uint8_t> prefix;    // the 77 bytes at the section's PointerToRawData (fewer if cut)
  std::string prefix_problem;     // CheckPrefix's verdict, or why the prefix cannot be read
  uint32_t container_length = 0;  // ContainerLength from the prefix
  WalkResult walk;
};

struct VersionInfo {
  std::string problem;  // why the values cannot be read; empty when they were
  std::vector<std::pair<std::u16string, std::u16string>> values;  // key, text, in resource order
  // The binary versions of VS_FIXEDFILEINFO, (MS << 32) | LS, which Explorer shows.
  bool has_fixed = false;
  uint64_t file_version = 0;
  uint64_t product_version = 0;
};

struct AppendedInfo {
  bool present = false;
  qmb::pack::ArgsForm form = qmb::pack::ArgsForm::kUtf8;
  uint64_t start = 0;
  uint64_t bytes = 0;   // the block's length, marks and markers included
  std::u16string text;  // as the launcher reads it
};

struct SetupInfo {
  qmb::pack::SetupImage image;
  ContainerInfo engine;
  ContainerInfo payload;
  VersionInfo version;
  std::vector<qmb::pack::IconImage> icons;  // what the first icon group lists
  std::string icons_problem;                // why the group cannot be read
  AppendedInfo appended;
  uint32_t checksum = 0;  // computed over the file
  std::string checksum_problem;
};

// Reads everything but the containers' entries, and the PE checksum over the whole file when
// `with_checksum`. Returns an empty string, or the problem that stops the inspection (the file is
// missing, unreadable or not a 32-bit PE file).
std::string InspectSetup(const std::string& path, SetupInfo* info, bool with_checksum = true);

// Walks a container's entries to its end marker (with `choice` for each entry, or none).
void WalkEntries(const SetupInfo& info, ContainerInfo* container,
                 const EntryChoice& choice = nullptr, const WalkProgress& progress = nullptr);

// Runs `one` for each of `files` in order, with a JSON writer over standard output when `json`
// (null otherwise): with several files the objects `one` writes become one JSON array. Goes on
// after a file that fails; stops when standard output cannot be written. Returns the highest exit
// code of the files.
int ForEachFile(const std::vector<std::string>& files, bool json,
                const std::function<int(const std::string& file, JsonWriter* json)>& one);

// The block's text as the launcher's own scan reads it from the file's tail.
std::u16string LauncherBlockText(const qmb::pack::SetupImage& image);

}  // namespace qmbpack
