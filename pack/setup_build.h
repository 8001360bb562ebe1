// Building a setup executable: a launcher, an engine library and a payload become one PE file
// with the engine container in `.qmbstub` and the payload container in `.qmbarch`, the package's
// values in the launcher's version resource and a valid PE checksum. Part of the packaging library
// (pack/); the rules it follows by default are in entry_ids.h (ids, attributes, order),
// container_marks.h (compression settings and marks) and setup_inputs.h (what a launcher and an
// engine must be).
//
// The setup executable is written as a stream: launcher, then each container straight from the
// encoder into the output file, then the headers; the payload is never held in memory, so memory
// is what the encoder needs (set by the dictionary size) and a few 1 MiB buffers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pack/container_writer.h"
#include "pack/guid.h"
#include "pack/icon_resource.h"
#include "pack/pe_sections.h"
#include "pack/version_resource.h"

namespace qmb::pack {

struct SetupRequest {
  std::string launcher_path;
  ContainerEntry engine;                // id ENGINE_ENTRY_ID, attributes kEngineEntryAttributes
  std::vector<ContainerEntry> payload;  // in container order (see OrderPayload)
  Guid package_id{};                    // PackageId of both containers and the PackageCode value
  ContainerOptions engine_options;      // their package_id is replaced by `package_id`
  ContainerOptions payload_options;
  std::vector<VersionValue> version_values;  // PackageCode is added from `package_id`
  FixedVersions fixed_versions;              // the version resource's binary versions
  std::vector<IconImage> icon;               // replaces the launcher's icons; empty: kept
  // A moment (seconds since 1970, the SOURCE_DATE_EPOCH convention) that every time stored in the
  // containers and the PE header's TimeDateStamp are clamped to, each CreationTime then being the
  // entry's last-write time: builds of the same inputs copied anywhere give the same bytes. -1:
  // the times as the files have them.
  int64_t source_date_epoch = -1;
  PlacementOptions placement;  // page alignment of the containers' raw data
};

struct SetupResult {
  uint64_t engine_offset = 0, engine_length = 0;    // the engine container: offset, ContainerLength
  uint64_t payload_offset = 0, payload_length = 0;  // the payload container
  uint64_t file_size = 0;
  uint64_t image_size = 0;  // SizeOfImage; above kLargeImageSize the file may fail to start
  uint32_t checksum = 0;
};

// Builds the setup executable `output` (UTF-8) from `request`, through a temporary file beside it.
// Refuses, naming the file and the problem: a missing or unreadable input, a launcher or engine
// that CheckLauncher or CheckEngineLibrary refuses, a launcher whose resources cannot take the
// icon (ReplaceIcons), a launcher without room for two more section
// headers or with data behind its sections, a version value too long for its slot, duplicate ids,
// a result beyond 4 GiB, an image of 2 GiB or more (stopped as soon as the payload container grows
// beyond what fits, not after it is complete). Returns an empty string on success.
std::string BuildSetupFile(const SetupRequest& request, const std::string& output,
                           SetupResult* result);

}  // namespace qmb::pack
