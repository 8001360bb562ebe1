// Building a setup executable: a launcher, an engine library and a payload become one PE file
// with the engine container in `.qmbstub` and the payload container in `.qmbarch`, the package's
// values in the launcher's version resource and a valid PE checksum. Also the rules the packaging
// step follows by default: entry ids and attributes, the order of the payload, the compression
// settings and the marks that tell the two containers apart. Part of the packaging library
// (pack/).
//
// The setup executable is written as a stream: launcher, then each container straight from the
// encoder into the output file, then the headers; the payload is never held in memory, so memory
// is what the encoder needs (set by the dictionary size) and a few 1 MiB buffers.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pack/container_writer.h"
#include "pack/file_facts.h"
#include "pack/guid.h"
#include "pack/pe_sections.h"
#include "pack/version_resource.h"

namespace qmb::pack {

// ---- defaults of a setup executable -------------------------------------------------------------
constexpr uint32_t kEngineEntryAttributes = 5;  // FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM
constexpr uint32_t kFixedEntryAttributes = 5;
constexpr uint8_t kSetupProperties = 0x5D;          // lc 3, lp 0, pb 2
constexpr uint32_t kEngineDictionary = 64u << 20;   // 64 MiB
constexpr uint32_t kPayloadDictionary = 16u << 20;  // 16 MiB
constexpr char kEngineExport[] = "_QmbMainW@8";

// Ids of the fixed pattern: high word 0xFFFFFFFF, low word 0xFFFF0000 plus a number below 0x10000.
bool IsFixedPatternId(uint64_t id);
uint64_t FixedPatternId(uint32_t number);  // number & 0xFFFF

// Attributes of a payload entry: kFixedEntryAttributes for ids of the fixed pattern, else 0.
uint32_t PayloadEntryAttributes(uint64_t id);

// The id of a file of a payload folder: a 64-bit hash of its path relative to the folder (UTF-8,
// '/' between the parts), the same on every run, never of the fixed pattern and never 0.
uint64_t FolderEntryId(const std::string& relative_path);

// Reads an entry id: 1 to 16 hexadecimal digits, optionally after 0x, or fixed:N for the id of
// the fixed pattern with number N (decimal or 0x hexadecimal, below 0x10000). Returns an empty
// string on success, else what is wrong.
std::string ParseEntryId(const std::string& text, uint64_t* id);

// 16 upper-case hexadecimal digits, high word first: how ids are shown.
std::string FormatEntryId(uint64_t id);

// Sorts the entries with ids of the fixed pattern to the front, keeping the order within both
// groups.
void OrderPayload(std::vector<ContainerEntry>* entries);

// An entry for the file `path` (read when the container is written) with its facts.
ContainerEntry EntryFromFile(uint64_t id, const std::string& path, uint32_t attributes,
                             const FileFacts& facts);

// The ContainerStamp and first CheckBlock word of the container of `role` ("engine" or
// "payload") in the package `package_id`: derived from both, never random, so that two builds of
// the same inputs with the same package id give the same bytes.
void ContainerMarks(const Guid& package_id, const char* role, std::array<uint8_t, 16>* stamp,
                    uint32_t* check_word);

// Both containers' options with the defaults: properties kSetupProperties, announced dictionaries
// kEngineDictionary and kPayloadDictionary (the encoder's follows the preset), the given package
// id, and each container's marks from ContainerMarks, different between the two.
void DefaultContainerOptions(const Guid& package_id, ContainerOptions* engine,
                             ContainerOptions* payload);

// ---- checks of the inputs -----------------------------------------------------------------------

// The launcher: a 32-bit PE executable (not a DLL) with a version resource that has a PackageCode
// slot, and neither container section yet. Returns an empty string, else what is wrong.
std::string CheckLauncher(const std::vector<uint8_t>& launcher);

// The engine library: a 32-bit PE DLL that exports kEngineExport. Returns an empty string, else
// what is wrong.
std::string CheckEngineLibrary(const std::vector<uint8_t>& engine);

// A value of the launcher's version resource, by its key ("ProductName", "Arguments", ...).
struct VersionValue {
  std::u16string key;
  std::u16string text;
};

// The string table the launcher reads (that of the first translation), e.g. u"000004b0"; the
// second form over nodes that ReadVersionNodes gave for `file`.
std::string VersionStringTable(const std::vector<uint8_t>& file, std::u16string* table);
std::string VersionStringTable(const std::vector<uint8_t>& file,
                               const std::vector<VersionNode>& nodes, std::u16string* table);

// The most UTF-16 units `key`'s slot takes with its terminator kept: the slot's units less one.
std::string VersionSlotLimit(const std::vector<uint8_t>& file, const std::u16string& key,
                             size_t* limit);

// Writes each value into its slot in place. A value longer than its slot's limit is refused with
// "<key>: N UTF-16 units, its slot holds at most L"; nothing is written then.
std::string ApplyVersionValues(std::vector<uint8_t>* file, const std::vector<VersionValue>& values);

// ---- the build ----------------------------------------------------------------------------------

struct SetupRequest {
  std::string launcher_path;
  ContainerEntry engine;                // id ENGINE_ENTRY_ID, attributes kEngineEntryAttributes
  std::vector<ContainerEntry> payload;  // in container order (see OrderPayload)
  Guid package_id{};                    // PackageId of both containers and the PackageCode value
  ContainerOptions engine_options;      // their package_id is replaced by `package_id`
  ContainerOptions payload_options;
  std::vector<VersionValue> version_values;  // PackageCode is added from `package_id`
  // A moment (seconds since 1970, the SOURCE_DATE_EPOCH convention) that every time stored in the
  // containers and the PE header's TimeDateStamp are clamped to, each CreationTime then being the
  // entry's last-write time: builds of the same inputs copied anywhere give the same bytes. -1:
  // the times as the files have them.
  int64_t source_date_epoch = -1;
  PlacementOptions placement;  // page alignment of the containers' raw data
};

struct SetupResult {
  uint64_t stub_offset = 0, stub_length = 0;  // the engine container: file offset, ContainerLength
  uint64_t arch_offset = 0, arch_length = 0;  // the payload container
  uint64_t file_size = 0;
  uint64_t image_size = 0;  // SizeOfImage; above kLargeImageSize the file may fail to start
  uint32_t checksum = 0;
};

// Clamps the entry's times to `source_date_epoch` (as SetupRequest's): CreationTime becomes the
// last-write time, and both are at most that moment.
void ClampEntryTimes(int64_t source_date_epoch, ContainerEntry* entry);

// Builds the setup executable `output` (UTF-8) from `request`, through a temporary file beside it.
// Refuses, naming the file and the problem: a missing or unreadable input, a launcher or engine
// that CheckLauncher or CheckEngineLibrary refuses, a launcher without room for two more section
// headers or with data behind its sections, a version value too long for its slot, duplicate ids,
// a result beyond 4 GiB, an image of 2 GiB or more (stopped as soon as the payload container grows
// beyond what fits, not after it is complete). Returns an empty string on success.
std::string BuildSetupFile(const SetupRequest& request, const std::string& output,
                           SetupResult* result);

}  // namespace qmb::pack
