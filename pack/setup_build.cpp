// The setup executable's assembly: the inputs read and checked, the version values written, both
// containers encoded straight into the output file behind the launcher, the headers and the
// checksum last.
#include "pack/setup_build.h"

#include <algorithm>
#include <array>

#include "container/format.h"
#include "pack/checksummed_output.h"
#include "pack/pe_image.h"
#include "pack/pe_sections.h"
#include "pack/problem.h"
#include "pack/setup_inputs.h"
#include "pack/version_resource.h"

namespace qmb::pack {
namespace {

// PlanContainers speaks of "launcher: ..."; the build names the file instead.
std::string LauncherProblem(const std::string& path, const std::string& problem) {
  const std::string prefix = "launcher: ";
  if (problem.compare(0, prefix.size(), prefix) == 0) {
    return Describe(path, problem.substr(prefix.size()));
  }
  return Describe(path, problem);
}

// A problem of the container `name` ("engine"): one that names a file (an input that cannot be
// read, the output that cannot be written) stands as it is, the others say the container.
std::string Within(const char* name, const std::string& problem) {
  return !problem.empty() && problem[0] == '"' ? problem
                                               : std::string(name) + " container: " + problem;
}

// The PE header's TimeDateStamp of `file`, clamped to `source_date_epoch` (when that is >= 0).
void ClampTimeDateStamp(int64_t source_date_epoch, std::vector<uint8_t>* file) {
  PeImage image;
  if (source_date_epoch < 0 || !ParsePe(*file, &image).empty()) return;
  const size_t at = image.pe_offset + 8;  // IMAGE_FILE_HEADER.TimeDateStamp
  if (file->size() < at + 4) return;
  const uint32_t stamp = ReadLe32(file->data() + at);
  if (source_date_epoch < static_cast<int64_t>(stamp)) {
    WriteLe32(file->data() + at, static_cast<uint32_t>(source_date_epoch));
  }
}

// Clamps the entry's times to `source_date_epoch` (as SetupRequest's): CreationTime becomes the
// last-write time, and both are at most that moment.
void ClampEntryTimes(int64_t source_date_epoch, ContainerEntry* entry) {
  if (source_date_epoch < 0) return;
  const uint64_t limit = FileTimeFromUnix(source_date_epoch, 0);
  entry->last_write_time = std::min(entry->last_write_time, limit);
  entry->creation_time = entry->last_write_time;
}

}  // namespace

std::string BuildSetupFile(const SetupRequest& request, const std::string& output,
                           SetupResult* result) {
  // ---- inputs, all checked before the output is created
  std::vector<uint8_t> launcher;
  std::string problem =
      ReadInputFile(request.launcher_path, kMaxLauncherFile, "a launcher", &launcher);
  if (!problem.empty()) return problem;
  if (!(problem = CheckLauncher(launcher)).empty()) return Describe(request.launcher_path, problem);
  if (!request.icon.empty() && !(problem = ReplaceIcons(&launcher, request.icon)).empty())
    return Describe(request.launcher_path, "cannot take the icon: " + problem);
  std::vector<VersionValue> values = request.version_values;
  const std::string code = FormatGuid(request.package_id);
  values.push_back({u"PackageCode", std::u16string(code.begin(), code.end())});
  if (!(problem = ApplyVersionValues(&launcher, values)).empty() ||
      !(problem = WriteFixedVersions(&launcher, request.fixed_versions)).empty()) {
    return Describe(request.launcher_path, problem);
  }

  if (!request.engine.data.from_file) return "the engine must come from a file";
  std::vector<uint8_t> engine;
  problem = ReadInputFile(request.engine.data.path, kMaxEngineFile, "an engine library", &engine);
  if (!problem.empty()) return problem;
  if (!(problem = CheckEngineLibrary(engine)).empty())
    return Describe(request.engine.data.path, problem);
  engine.clear();
  engine.shrink_to_fit();
  ClampTimeDateStamp(request.source_date_epoch, &launcher);

  ContainerOptions engine_options = request.engine_options;
  ContainerOptions payload_options = request.payload_options;
  engine_options.package_id = request.package_id;
  payload_options.package_id = request.package_id;
  std::vector<ContainerEntry> engine_entries = {request.engine};
  std::vector<ContainerEntry> clamped_payload;
  const std::vector<ContainerEntry>* payload = &request.payload;
  if (request.source_date_epoch >= 0) {
    ClampEntryTimes(request.source_date_epoch, &engine_entries[0]);
    clamped_payload = request.payload;
    for (ContainerEntry& e : clamped_payload) ClampEntryTimes(request.source_date_epoch, &e);
    payload = &clamped_payload;
  }
  if (!(problem = CheckContainerInput(engine_entries, engine_options)).empty())
    return "engine container: " + problem;
  if (!(problem = CheckContainerInput(*payload, payload_options)).empty())
    return "payload container: " + problem;

  // The placement is asked for three times, as the lengths become known: with the least
  // lengths (the launcher's checks, and where the engine container starts, which no length
  // moves), with the engine container's length (where the payload container starts, which its
  // own length does not move), and with both (the final headers and the file size).
  ContainerPlacement plan;
  std::vector<uint8_t> headed;
  const PlacementOptions& layout = request.placement;
  const auto place = [&](uint64_t engine_length, uint64_t payload_length) {
    const std::string error =
        PlanContainers(launcher, engine_length, payload_length, &plan, &headed, layout);
    return error.empty() ? error : LauncherProblem(request.launcher_path, error);
  };
  if (!(problem = place(CONTAINER_STREAM_OFFSET, CONTAINER_STREAM_OFFSET)).empty()) return problem;

  // ---- front to back: the launcher's bytes reserved (their headers change last), each container
  // behind the zero fill up to its offset, its prefix reserved until its length is known and its
  // stream appended as it comes, then the zero fill to the end of the last section.
  ChecksummedOutput out;
  if (!(problem = out.Create(output)).empty()) return problem;
  uint64_t headers_at = 0;
  if (!(problem = out.Reserve(launcher.size(), &headers_at)).empty()) return problem;
  uint64_t file_limit = UINT64_MAX;  // where the payload container must end for the image to fit
  bool outgrown = false;
  const ByteSink sink = [&](const uint8_t* data, size_t size) -> std::string {
    if (out.size() + size > file_limit) {
      outgrown = true;
      return "stopped";
    }
    return out.Append(data, size);
  };
  const auto write_container = [&](const char* name, const std::vector<ContainerEntry>& entries,
                                   const ContainerOptions& options, uint64_t offset,
                                   uint64_t* length) -> std::string {
    std::string error = out.AppendZeros(offset - out.size());
    uint64_t prefix_at = 0;
    if (error.empty()) error = out.Reserve(CONTAINER_STREAM_OFFSET, &prefix_at);
    uint64_t stream = 0;
    if (error.empty()) error = EncodeEntries(entries, options, sink, &stream);
    if (!error.empty()) return Within(name, error);
    if (stream > 0xFFFFFFFFull - CONTAINER_STREAM_OFFSET) {
      return std::string("the ") + name + " container would be " +
             std::to_string(stream + CONTAINER_STREAM_OFFSET) +
             " bytes long, more than its 32-bit ContainerLength can hold";
    }
    *length = CONTAINER_STREAM_OFFSET + stream;
    std::array<uint8_t, CONTAINER_STREAM_OFFSET> prefix{};
    error = ContainerPrefix(options, static_cast<uint32_t>(*length), &prefix);
    if (!error.empty()) return Within(name, error);
    return out.Settle(prefix_at, prefix.data(), prefix.size());
  };

  uint64_t engine_length = 0, payload_length = 0;
  const uint64_t engine_offset = plan.engine_offset;
  problem =
      write_container("engine", engine_entries, engine_options, engine_offset, &engine_length);
  if (!problem.empty()) return problem;
  if (!(problem = place(engine_length, CONTAINER_STREAM_OFFSET)).empty()) return problem;
  const uint64_t payload_offset = plan.payload_offset;
  file_limit = payload_offset + plan.payload_length_limit;
  problem = write_container("payload", *payload, payload_options, payload_offset, &payload_length);
  if (outgrown) {
    return Describe(output, PayloadLimitProblem(plan.payload_length_limit));
  }
  if (!problem.empty()) return problem;
  if (!(problem = place(engine_length, payload_length)).empty()) return problem;
  if (plan.engine_offset != engine_offset || plan.payload_offset != payload_offset) {
    return "the container placement moved while the containers were written";
  }
  if (!(problem = out.AppendZeros(plan.file_size - out.size())).empty()) return problem;

  // ---- the launcher with its final headers and the checksum over everything, last.
  PeImage image;
  if (!(problem = ParsePe(headed, &image)).empty())
    return LauncherProblem(request.launcher_path, problem);
  uint32_t checksum = 0;
  if (!(problem = out.FinishHeaders(headed, image.checksum_offset, &checksum)).empty())
    return problem;
  if (!(problem = out.Commit()).empty()) return problem;

  result->engine_offset = engine_offset;
  result->engine_length = engine_length;
  result->payload_offset = payload_offset;
  result->payload_length = payload_length;
  result->file_size = plan.file_size;
  result->image_size = plan.image_size;
  result->checksum = checksum;
  return "";
}

}  // namespace qmb::pack
