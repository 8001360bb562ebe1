// The setup executable's assembly: input checks, the version values, both containers encoded
// straight into the output file behind the launcher, the headers and the checksum last.
#include "pack/setup_build.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "container/format.h"
#include "pack/output_file.h"
#include "pack/pe_checksum.h"
#include "pack/pe_image.h"
#include "pack/pe_sections.h"
#include "pack/version_resource.h"

namespace qmb::pack {
namespace fs = std::filesystem;
namespace {

constexpr uint16_t kImageFileDll = 0x2000;
constexpr uint64_t kMaxEngineFile = 256ull << 20;

std::string Describe(const std::string& path, const std::string& what) {
  return "\"" + path + "\": " + what;
}

std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The whole of a small input file, or why it cannot be had.
std::string ReadSmallFile(const std::string& path, uint64_t limit, const char* what,
                          std::vector<uint8_t>* bytes) {
  std::error_code error;
  const fs::file_status status = fs::status(fs::u8path(path), error);
  if (error || !fs::exists(status)) return Describe(path, "no such file");
  if (!fs::is_regular_file(status)) return Describe(path, "not a regular file");
  const uint64_t size = fs::file_size(fs::u8path(path), error);
  if (error) return Describe(path, "cannot read: " + error.message());
  if (size > limit) {
    return Describe(path,
                    std::string("too large for ") + what + " (" + std::to_string(size) + " bytes)");
  }
  errno = 0;
  if (!ReadWholeFile(path, bytes) || bytes->size() != size) {
    return Describe(path, std::string("cannot read: ") +
                              (errno != 0 ? std::strerror(errno) : "it changed while it was read"));
  }
  return "";
}

// PlanContainers speaks of "launcher: ..."; the tool names the file instead.
std::string LauncherProblem(const std::string& path, const std::string& problem) {
  const std::string prefix = "launcher: ";
  if (problem.compare(0, prefix.size(), prefix) == 0) {
    return Describe(path, problem.substr(prefix.size()));
  }
  return Describe(path, problem);
}

uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The setup executable as it is written, front to back, with its PE checksum kept on the way.
// Every byte range of the file is written once with its final bytes (Append, AppendZeros), or
// reserved first and settled once later (Reserve, then Settle with exactly that range); a range's
// bytes go into the checksum when, and only when, they become final. So every byte is counted
// once by construction, zero bytes adding nothing. The launcher's headers are the last
// reservation: FinishHeaders sums them without their CheckSum field and writes them with the
// checksum in that field.
class ChecksummedOutput {
 public:
  std::string Create(const std::string& target) { return out_.Create(target); }
  uint64_t size() const { return out_.size(); }

  std::string Append(const uint8_t* data, size_t size) {
    sum_.Add(out_.size(), data, size);
    return out_.Write(data, size);
  }

  std::string AppendZeros(uint64_t count) { return out_.WriteZeros(count); }

  // Zeros at the end of the file as a stand-in for `size` bytes that Settle gives later.
  std::string Reserve(uint64_t size, uint64_t* offset) {
    *offset = out_.size();
    reserved_[*offset] = size;
    return out_.WriteZeros(size);
  }

  std::string Settle(uint64_t offset, const uint8_t* data, size_t size) {
    const auto found = reserved_.find(offset);
    if (found == reserved_.end() || found->second != size) {
      return "internal: no reservation of " + std::to_string(size) + " bytes at " +
             std::to_string(offset);
    }
    reserved_.erase(found);
    sum_.Add(offset, data, size);
    return out_.WriteAt(offset, data, size);
  }

  // Settles the reservation at offset 0 with `headers` (the launcher's bytes with their final
  // section headers), once every other range is final and the file has its whole length, and
  // gives the file's checksum, which it stores in the CheckSum field at `checksum_offset`.
  std::string FinishHeaders(std::vector<uint8_t> headers, size_t checksum_offset,
                            uint32_t* checksum) {
    const auto found = reserved_.find(0);
    if (found == reserved_.end() || found->second != headers.size() || reserved_.size() != 1 ||
        checksum_offset > headers.size() || headers.size() - checksum_offset < 4) {
      return "internal: the headers are not the last range to settle";
    }
    reserved_.clear();
    sum_.Add(0, headers.data(), checksum_offset);
    sum_.Add(checksum_offset + 4, headers.data() + checksum_offset + 4,
             headers.size() - checksum_offset - 4);
    *checksum = sum_.Finish(out_.size());
    WriteLe32(headers.data() + checksum_offset, *checksum);
    return out_.WriteAt(0, headers.data(), headers.size());
  }

  std::string Commit() {
    if (!reserved_.empty()) return "internal: a reserved range was never written";
    return out_.Commit();
  }

 private:
  OutputFile out_;
  PeChecksumSum sum_;
  std::map<uint64_t, uint64_t> reserved_;  // offset -> size of each range not yet settled
};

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

}  // namespace

bool IsFixedPatternId(uint64_t id) {
  return (id >> 32) == 0xFFFFFFFFu && (id & 0xFFFF0000u) == 0xFFFF0000u;
}

uint64_t FixedPatternId(uint32_t number) { return 0xFFFFFFFFFFFF0000ull | (number & 0xFFFFu); }

uint32_t PayloadEntryAttributes(uint64_t id) {
  return IsFixedPatternId(id) ? kFixedEntryAttributes : 0;
}

uint64_t FolderEntryId(const std::string& relative_path) {
  // FNV-1a over the path, then a finaliser that spreads every bit over both halves.
  uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : relative_path) hash = (hash ^ c) * 0x100000001B3ull;
  for (uint64_t salt = 0;; ++salt) {
    const uint64_t id = Mix(hash + salt * 0x9E3779B97F4A7C15ull);
    if (id != 0 && !IsFixedPatternId(id)) return id;
  }
}

std::string ParseEntryId(const std::string& text, uint64_t* id) {
  const std::string usage =
      "give 1 to 16 hexadecimal digits (optionally after 0x) or fixed:N with N below 0x10000";
  if (text.compare(0, 6, "fixed:") == 0) {
    const std::string number = text.substr(6);
    const bool hex =
        number.size() > 2 && (number.compare(0, 2, "0x") == 0 || number.compare(0, 2, "0X") == 0);
    const std::string digits = hex ? number.substr(2) : number;
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
            std::string::npos) {
      return "bad entry id \"" + text + "\": " + usage;
    }
    const unsigned long n = std::stoul(digits, nullptr, hex ? 16 : 10);
    if (n > 0xFFFF) return "bad entry id \"" + text + "\": " + usage;
    *id = FixedPatternId(static_cast<uint32_t>(n));
    return "";
  }
  const bool prefixed = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0;
  const std::string digits = prefixed ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 16 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return "bad entry id \"" + text + "\": " + usage;
  }
  *id = std::stoull(digits, nullptr, 16);
  return "";
}

std::string FormatEntryId(uint64_t id) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIX64, id);
  return text;
}

void OrderPayload(std::vector<ContainerEntry>* entries) {
  std::stable_partition(entries->begin(), entries->end(),
                        [](const ContainerEntry& e) { return IsFixedPatternId(e.id); });
}

ContainerEntry EntryFromFile(uint64_t id, const std::string& path, uint32_t attributes,
                             const FileFacts& facts) {
  ContainerEntry entry;
  entry.id = id;
  entry.data = EntryData::File(path);
  entry.creation_time = facts.creation_time;
  entry.last_write_time = facts.last_write_time;
  entry.attributes = attributes;
  entry.product_version = facts.product_version;
  entry.file_version = facts.file_version;
  return entry;
}

void ContainerMarks(const Guid& package_id, const char* role, std::array<uint8_t, 16>* stamp,
                    uint32_t* check_word) {
  // FNV-1a over the role and the package id, then the finaliser per 64-bit word drawn.
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const char* c = role; *c; ++c)
    hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001B3ull;
  hash *= 0x100000001B3ull;  // the role's terminating NUL
  for (uint8_t b : package_id) hash = (hash ^ b) * 0x100000001B3ull;
  const uint64_t words[3] = {Mix(hash), Mix(hash + 0x9E3779B97F4A7C15ull),
                             Mix(hash + 2 * 0x9E3779B97F4A7C15ull)};
  for (size_t i = 0; i < 16; ++i) (*stamp)[i] = static_cast<uint8_t>(words[i / 8] >> (8 * (i % 8)));
  *check_word = static_cast<uint32_t>(words[2]);
}

void DefaultContainerOptions(const Guid& package_id, ContainerOptions* engine,
                             ContainerOptions* payload) {
  ContainerMarks(package_id, "engine", &engine->stamp, &engine->check_word);
  ContainerMarks(package_id, "payload", &payload->stamp, &payload->check_word);
  // Two roles giving equal marks is a 2^-128 (2^-32) event; should it happen, the payload's
  // differ in a fixed way, so the result is still a function of the package id.
  if (payload->stamp == engine->stamp) payload->stamp[0] ^= 0x5A;
  if (payload->check_word == engine->check_word) payload->check_word ^= 0x5A5A5A5Au;
  for (ContainerOptions* o : {engine, payload}) {
    o->package_id = package_id;
    o->properties = kSetupProperties;
  }
  engine->dictionary_size = kEngineDictionary;
  payload->dictionary_size = kPayloadDictionary;
}

std::string VersionStringTable(const std::vector<uint8_t>& file, std::u16string* table) {
  std::vector<VersionNode> nodes;
  const std::string problem = ReadVersionNodes(file, &nodes);
  if (!problem.empty()) return "its version resource has no translation table (" + problem + ")";
  return VersionStringTable(file, nodes, table);
}

std::string VersionStringTable(const std::vector<uint8_t>& file,
                               const std::vector<VersionNode>& nodes, std::u16string* table) {
  VersionNode node;
  std::string problem = LookUpVersionNode(nodes, {u"VarFileInfo", u"Translation"}, &node);
  if (!problem.empty()) return "its version resource has no translation table (" + problem + ")";
  if (node.value_length < 4 || node.value_room < 4)
    return "its version resource's translation table is empty";
  const size_t v = node.value_offset;
  const unsigned language = file[v] | (file[v + 1] << 8);
  const unsigned code_page = file[v + 2] | (file[v + 3] << 8);
  char name[16];
  std::snprintf(name, sizeof name, "%04x%04x", language, code_page);
  table->assign(name, name + std::strlen(name));
  return "";
}

std::string VersionSlotLimit(const std::vector<uint8_t>& file, const std::u16string& key,
                             size_t* limit) {
  std::u16string table;
  std::string problem = VersionStringTable(file, &table);
  if (!problem.empty()) return problem;
  VersionNode node;
  problem = FindVersionNode(file, {u"StringFileInfo", table, key}, &node);
  if (!problem.empty())
    return "its version resource has no " + Ascii(key) + " value (" + problem + ")";
  const size_t slot = node.value_room / 2;
  *limit = slot > 0 ? slot - 1 : 0;
  return "";
}

std::string ApplyVersionValues(std::vector<uint8_t>* file,
                               const std::vector<VersionValue>& values) {
  std::u16string table;
  std::string problem = VersionStringTable(*file, &table);
  if (!problem.empty()) return problem;
  for (const VersionValue& v : values) {
    size_t limit = 0;
    problem = VersionSlotLimit(*file, v.key, &limit);
    if (!problem.empty()) return problem;
    if (v.text.size() > limit) {
      return Ascii(v.key) + ": " + std::to_string(v.text.size()) +
             " UTF-16 units, its slot holds at most " + std::to_string(limit);
    }
  }
  std::vector<uint8_t> changed(*file);
  for (const VersionValue& v : values) {
    problem = WriteVersionString(&changed, table, v.key, v.text);
    if (!problem.empty()) return Ascii(v.key) + ": " + problem;
  }
  file->swap(changed);
  return "";
}

std::string CheckLauncher(const std::vector<uint8_t>& launcher) {
  PeImage image;
  const std::string problem = ParsePe(launcher, &image);
  if (problem.compare(0, 8, "not a PE") == 0) return problem;
  if (!problem.empty()) return "not a 32-bit launcher (" + problem + ")";
  if ((image.characteristics & kImageFileDll) != 0) return "not a 32-bit launcher: it is a DLL";
  for (const PeSection& s : image.sections) {
    if (s.name == kStubSectionName || s.name == kArchSectionName) {
      return "already has a " + s.name + " section: it is a setup executable, not a bare launcher";
    }
  }
  size_t limit = 0;
  const std::string slot = VersionSlotLimit(launcher, u"PackageCode", &limit);
  if (!slot.empty()) return "not a launcher to pack: " + slot;
  return "";
}

std::string CheckEngineLibrary(const std::vector<uint8_t>& engine) {
  PeImage image;
  std::string problem = ParsePe(engine, &image);
  if (problem.compare(0, 8, "not a PE") == 0) return problem;
  if (!problem.empty()) return "not a 32-bit engine library (" + problem + ")";
  if ((image.characteristics & kImageFileDll) == 0) return "not an engine library: it is not a DLL";
  std::vector<PeExport> exports;
  problem = ReadExports(engine, image, &exports);
  if (!problem.empty())
    return "not an engine library: its exports are unreadable (" + problem + ")";
  for (const PeExport& e : exports) {
    if (e.name == kEngineExport) return "";
  }
  return std::string("not an engine library: it does not export ") + kEngineExport;
}

void ClampEntryTimes(int64_t source_date_epoch, ContainerEntry* entry) {
  if (source_date_epoch < 0) return;
  const uint64_t limit = FileTimeFromUnix(source_date_epoch, 0);
  entry->last_write_time = std::min(entry->last_write_time, limit);
  entry->creation_time = entry->last_write_time;
}

std::string BuildSetupFile(const SetupRequest& request, const std::string& output,
                           SetupResult* result) {
  // ---- inputs, all checked before the output is created
  std::vector<uint8_t> launcher;
  std::string problem = ReadSmallFile(request.launcher_path, 256ull << 20, "a launcher", &launcher);
  if (!problem.empty()) return problem;
  if (!(problem = CheckLauncher(launcher)).empty()) return Describe(request.launcher_path, problem);
  std::vector<VersionValue> values = request.version_values;
  const std::string code = FormatGuid(request.package_id);
  values.push_back({u"PackageCode", std::u16string(code.begin(), code.end())});
  if (!(problem = ApplyVersionValues(&launcher, values)).empty()) {
    return Describe(request.launcher_path, problem);
  }

  if (!request.engine.data.from_file) return "the engine must come from a file";
  std::vector<uint8_t> engine;
  problem = ReadSmallFile(request.engine.data.path, kMaxEngineFile, "an engine library", &engine);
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
  const auto place = [&](uint64_t stub, uint64_t arch) {
    const std::string error = PlanContainers(launcher, stub, arch, &plan, &headed, layout);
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
    if (!error.empty()) return std::string(name) + " container: " + error;
    if (stream > 0xFFFFFFFFull - CONTAINER_STREAM_OFFSET) {
      return std::string("the ") + name + " container would be " +
             std::to_string(stream + CONTAINER_STREAM_OFFSET) +
             " bytes long, more than its 32-bit ContainerLength can hold";
    }
    *length = CONTAINER_STREAM_OFFSET + stream;
    std::array<uint8_t, CONTAINER_STREAM_OFFSET> prefix{};
    error = ContainerPrefix(options, static_cast<uint32_t>(*length), &prefix);
    if (!error.empty()) return std::string(name) + " container: " + error;
    return out.Settle(prefix_at, prefix.data(), prefix.size());
  };

  uint64_t stub_length = 0, arch_length = 0;
  const uint64_t stub_offset = plan.stub_offset;
  problem = write_container("engine", engine_entries, engine_options, stub_offset, &stub_length);
  if (!problem.empty()) return problem;
  if (!(problem = place(stub_length, CONTAINER_STREAM_OFFSET)).empty()) return problem;
  const uint64_t arch_offset = plan.arch_offset;
  file_limit = arch_offset + plan.arch_length_limit;
  problem = write_container("payload", *payload, payload_options, arch_offset, &arch_length);
  if (outgrown) {
    return Describe(output,
                    "the payload container grew beyond " + std::to_string(plan.arch_length_limit) +
                        " bytes, the most that keeps the image below 2 GiB: a 32-bit process "
                        "has 2 GiB of address space, so Windows could never start it");
  }
  if (!problem.empty()) return problem;
  if (!(problem = place(stub_length, arch_length)).empty()) return problem;
  if (plan.stub_offset != stub_offset || plan.arch_offset != arch_offset) {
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

  result->stub_offset = stub_offset;
  result->stub_length = stub_length;
  result->arch_offset = arch_offset;
  result->arch_length = arch_length;
  result->file_size = plan.file_size;
  result->image_size = plan.image_size;
  result->checksum = checksum;
  return "";
}

}  // namespace qmb::pack
