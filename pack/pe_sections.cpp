// Placing the container sections behind a launcher: the checks, then the new headers.
#include "pack/pe_sections.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "container/format.h"
#include "pack/le_bytes.h"
#include "pack/pe_image.h"

namespace qmb::pack {
namespace {

// Works out where two container sections go behind a launcher and writes the headers that describe
// them. PlanContainers parses the launcher, refuses what it cannot extend, computes file offsets
// and addresses in 64 bits and only then edits a copy, so a refusal leaves both outputs untouched.
// The bytes of the containers are not handled here; the placement says where they belong.
// ImageSizeProblem serves as the last check of the plan, and the other message functions put the
// size limits into words for callers.
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr size_t kSecurityDirectory = 4;

// Needs a nonzero alignment; a value already aligned stays as it is. AlignUp(0x1234, 0x200) is
// 0x1400.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Subtracting 1 flips the lowest set bit and all below it, so the AND is zero only for a single
// bit. Zero itself is excluded first, as AlignUp divides by these values.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A container can be no shorter than its fixed prefix, which the stream follows.
std::string ShortContainer(const char* name) {
  return std::string("the ") + name + " container is shorter than its " +
         std::to_string(CONTAINER_STREAM_OFFSET) + "-byte prefix";
}

void WriteSectionHeader(std::vector<uint8_t>* f, size_t at, const char* name, uint32_t virtual_size,
                        uint32_t virtual_address, uint32_t raw_size, uint32_t raw_pointer) {
  // Copies exactly eight bytes, so the name must have that many to read, padding included.
  std::memcpy(f->data() + at, name, 8);
  Put32(f, at + 8, virtual_size);
  Put32(f, at + 12, virtual_address);
  Put32(f, at + 16, raw_size);
  Put32(f, at + 20, raw_pointer);
  // Relocation and line-number pointers and counts stay zero (the room was checked to be zero).
  Put32(f, at + 36, kContainerSectionCharacteristics);
}

std::string GiB(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / (1ull << 30));
  return text;
}

// Why an image of 2 GiB or more is refused.
constexpr char kImageLimitReason[] =
    "a 32-bit process has 2 GiB of address space, so Windows could never start it";

}  // namespace

std::string ImageSizeProblem(uint64_t image_size) {
  // The limit itself is refused here, whereas LargeImageWarning still lets its own limit pass.
  if (image_size < kMaxImageSize) return "";
  char hex[24];
  // The exact value is shown as well because GiB rounds: 0x80001000 also prints as 2.00 GiB.
  std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(image_size));
  return "its image would take " + GiB(image_size) + " of address space (SizeOfImage " + hex +
         "), but " + kImageLimitReason + ": the image must stay below 2 GiB";
}

std::string PayloadLimitProblem(uint64_t limit) {
  return "the payload container grew beyond " + std::to_string(limit) +
         " bytes, the most that keeps the image below 2 GiB: " + kImageLimitReason;
}

std::string LargeImageWarning(uint64_t image_size) {
  if (image_size <= kLargeImageSize) return "";
  return "its image takes " + GiB(image_size) +
         " of address space (SizeOfImage), more than 1.5 GiB: Windows may not find that much "
         "contiguous address space in a 32-bit process, and at 2 GiB it cannot start at all";
}

std::string PlanContainers(const std::vector<uint8_t>& launcher, uint64_t engine_length,
                           uint64_t payload_length, ContainerPlacement* placement,
                           std::vector<uint8_t>* headed, const PlacementOptions& options) {
  PeImage img;
  std::string error = ParsePe(launcher, &img);
  if (!error.empty()) return "launcher: " + error;
  if (img.sections.empty()) return "launcher: has no sections";
  // The header's section count has 16 bits and must still hold two more.
  if (img.sections.size() > 0xFFFF - 2) return "launcher: has too many sections";
  if (!PowerOfTwo(img.file_alignment) || !PowerOfTwo(img.section_alignment) ||
      img.section_alignment < img.file_alignment) {
    return "launcher: bad file or section alignment";
  }
  for (const PeSection& s : img.sections) {
    if (s.name == kEngineSectionName || s.name == kPayloadSectionName) {
      return "launcher: already has a " + s.name + " section";
    }
  }
  if (engine_length < CONTAINER_STREAM_OFFSET) return ShortContainer("engine");
  if (payload_length < CONTAINER_STREAM_OFFSET) return ShortContainer("payload");

  // Where the existing raw data and the image end, and where the first raw data begin.
  uint64_t raw_end = img.size_of_headers, virtual_end = 0, first_raw = kMax32;
  for (const PeSection& s : img.sections) {
    // A section without raw data may have a file pointer of 0, which would pull first_raw down to
    // 0 and make every launcher with such a section look full.
    if (s.size_of_raw_data != 0) {
      raw_end = std::max<uint64_t>(raw_end, uint64_t{s.pointer_to_raw_data} + s.size_of_raw_data);
      first_raw = std::min<uint64_t>(first_raw, s.pointer_to_raw_data);
    }
    // A virtual size of 0 means that the raw size is the extent in memory.
    const uint32_t extent = s.virtual_size != 0 ? s.virtual_size : s.size_of_raw_data;
    virtual_end = std::max<uint64_t>(virtual_end, uint64_t{s.virtual_address} + extent);
  }
  if (launcher.size() < raw_end) return "launcher: shorter than its section table says";
  // Asked before the trailing bytes, since a certificate table stands behind the sections and
  // would otherwise get the less exact message below.
  if (img.directories.size() > kSecurityDirectory &&
      img.directories[kSecurityDirectory].virtual_address != 0) {
    return "launcher: is signed (it has a certificate table); place the containers first, then "
           "sign";
  }
  // Past this check the launcher ends exactly at raw_end, so no existing bytes lie where the
  // engine is placed.
  if (launcher.size() > raw_end) {
    return "launcher: has " + std::to_string(launcher.size() - raw_end) +
           " bytes behind its last section (an appended block or certificate table); place the "
           "containers first, then append or sign";
  }

  // Room for two more headers: zero bytes, inside the headers, before any raw data.
  const size_t table_end = img.section_table_offset + img.sections.size() * kSectionHeaderSize;
  // The two headers take 80 bytes: a table at 0x178 with five sections ends at 0x240 and would
  // grow to 0x290, which must stay within SizeOfHeaders and before the first raw data.
  const uint64_t new_table_end = uint64_t{table_end} + 2 * kSectionHeaderSize;
  if (new_table_end > img.size_of_headers || new_table_end > first_raw ||
      new_table_end > launcher.size()) {
    return "launcher: its headers have no room for two more section headers";
  }
  if (new_table_end > LAUNCHER_HEADER_BYTES) {
    return "launcher: its section table would end beyond the first " +
           std::to_string(LAUNCHER_HEADER_BYTES) + " bytes, where the launcher looks for " +
           kEngineSectionName;
  }
  // The test against launcher.size() above keeps these reads inside the vector. Nonzero bytes may
  // be other header data, which the new entries would overwrite.
  for (size_t i = table_end; i < new_table_end; ++i) {
    if (launcher[i] != 0) return "launcher: the bytes behind its section table are in use";
  }
  // Each length has to fit a 32-bit header field; the bound also keeps the 64-bit sums below far
  // from overflow.
  if (engine_length > kMax32 || payload_length > kMax32)
    return "the setup executable would exceed 4 GiB";

  const uint64_t engine_raw_size = AlignUp(engine_length, img.file_alignment);
  const uint64_t payload_raw_size = AlignUp(payload_length, img.file_alignment);
  // Page alignment pads before each container; the default leaves no gap.
  const uint64_t start_alignment = options.page_align
                                       ? std::max<uint64_t>(img.file_alignment, kPageAlignment)
                                       : img.file_alignment;
  // With raw data ending at 0x6000, file alignment 0x200, no page alignment and lengths 0x1234 and
  // 0x5001, the engine takes 0x1400 bytes at 0x6000 and the payload 0x5200 bytes at 0x7400, so the
  // file ends at 0xC600.
  const uint64_t engine_raw = AlignUp(raw_end, start_alignment);
  const uint64_t payload_raw = AlignUp(engine_raw + engine_raw_size, start_alignment);
  const uint64_t file_end = payload_raw + payload_raw_size;
  // For the same lengths, virtual_end 0x8234 and section alignment 0x1000 give engine_va 0x9000,
  // payload_va 0xB000 (0xA234 rounded up) and image_end 0x11000.
  const uint64_t engine_va = AlignUp(virtual_end, img.section_alignment);
  const uint64_t payload_va = AlignUp(engine_va + engine_length, img.section_alignment);
  const uint64_t image_end = AlignUp(payload_va + payload_raw_size, img.section_alignment);
  const uint64_t initialized =
      uint64_t{img.size_of_initialized_data} + engine_raw_size + payload_raw_size;
  // Has to come before the casts to 32 bits below, which would silently cut larger values.
  if (file_end > kMax32 || image_end > kMax32 || initialized > kMax32) {
    return "the setup executable would exceed 4 GiB";
  }
  if (!(error = ImageSizeProblem(image_end)).empty()) return error;

  std::vector<uint8_t> out(launcher);
  // The engine's virtual size is its exact length, while the payload's is its padded raw size;
  // image_end is computed from that padded size, so the two must change together.
  WriteSectionHeader(&out, table_end, kEngineSectionName, static_cast<uint32_t>(engine_length),
                     static_cast<uint32_t>(engine_va), static_cast<uint32_t>(engine_raw_size),
                     static_cast<uint32_t>(engine_raw));
  WriteSectionHeader(&out, table_end + kSectionHeaderSize, kPayloadSectionName,
                     static_cast<uint32_t>(payload_raw_size), static_cast<uint32_t>(payload_va),
                     static_cast<uint32_t>(payload_raw_size), static_cast<uint32_t>(payload_raw));
  // Offset 6 from the signature is NumberOfSections; 8 and 56 in the optional header are
  // SizeOfInitializedData and SizeOfImage. CheckSum is not touched here and keeps the launcher's
  // value.
  Put16(&out, img.pe_offset + 6, static_cast<uint32_t>(img.sections.size() + 2));
  Put32(&out, img.optional_offset + 8, static_cast<uint32_t>(initialized));
  Put32(&out, img.optional_offset + 56, static_cast<uint32_t>(image_end));
  placement->engine_offset = engine_raw;
  placement->engine_raw_size = engine_raw_size;
  placement->payload_offset = payload_raw;
  placement->payload_raw_size = payload_raw_size;
  placement->file_size = file_end;
  placement->image_size = image_end;
  // The image ends at payload_va + the raw size rounded up to the section alignment, so it stays
  // below the limit while the raw size is at most kMaxImageSize - section alignment - payload_va
  // (a multiple of the file alignment, so any length up to it qualifies).
  const uint64_t last_page = kMaxImageSize - img.section_alignment;
  // With payload_va 0xB000, section alignment 0x1000 and an image limit of 0x80000000, this gives
  // 0x7FFFF000 - 0xB000 = 0x7FFF4000. The image then ends at 0x7FFFF000, and one byte more would
  // round it up to the limit. A payload_va at or past last_page gives 0 instead of wrapping.
  placement->payload_length_limit = payload_va < last_page ? last_page - payload_va : 0;
  headed->swap(out);
  return "";
}

}  // namespace qmb::pack
