// Placing the two containers of a setup executable behind a launcher: the engine container as
// section `.qmbstub` and the payload container as section `.qmbarch`, with the headers counted,
// and the limits of the image's size. Part of the packaging library (pack/); the checksum is the
// writer's (checksummed_output.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "container/format.h"

namespace qmb::pack {

constexpr const char* kEngineSectionName = STUB_SECTION_NAME;
constexpr const char* kPayloadSectionName = ARCH_SECTION_NAME;
// IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_DISCARDABLE | IMAGE_SCN_MEM_READ.
constexpr uint32_t kContainerSectionCharacteristics = 0x42000040u;
// A 32-bit process has 2 GiB of address space, and the whole image must fit in it: a SizeOfImage
// of kMaxImageSize or more can never start (CreateProcess fails with ERROR_NOT_ENOUGH_MEMORY).
// Above kLargeImageSize Windows may not find that much contiguous address space.
constexpr uint64_t kMaxImageSize = 2ull << 30;
constexpr uint64_t kLargeImageSize = 3ull << 29;  // 1.5 GiB
// With page alignment both containers' raw data start on a multiple of this.
constexpr uint32_t kPageAlignment = 0x1000;

// How the containers are laid out in the file. The default is the launcher's file alignment with
// no gap between the sections' raw data (engines may rely on `.qmbarch` following `.qmbstub`);
// `page_align` pads before both so that their raw data start on a kPageAlignment boundary (Wine
// maps such a section instead of reading it whole at start).
struct PlacementOptions {
  bool page_align = false;
};

// The one wording of the image limit, for build and verify alike. ImageSizeProblem: the refusal of
// an image of `image_size` bytes (its SizeOfImage), "" below kMaxImageSize. PayloadLimitProblem:
// the refusal of a payload container that grew beyond `limit` bytes, the most that keeps the image
// below kMaxImageSize. LargeImageWarning: the warning for an image above kLargeImageSize, ""
// up to it.
std::string ImageSizeProblem(uint64_t image_size);
std::string PayloadLimitProblem(uint64_t limit);
std::string LargeImageWarning(uint64_t image_size);

// Where PlanContainers puts containers of the given lengths (file offsets and sizes).
struct ContainerPlacement {
  uint64_t engine_offset = 0;    // PointerToRawData of `.qmbstub`
  uint64_t engine_raw_size = 0;  // its SizeOfRawData
  uint64_t payload_offset = 0;   // PointerToRawData of `.qmbarch`
  uint64_t payload_raw_size = 0;
  uint64_t file_size = 0;   // the end of `.qmbarch`'s raw data: the setup executable's size
  uint64_t image_size = 0;  // SizeOfImage
  // The longest payload container that keeps the image below kMaxImageSize with this engine
  // container (0 when none fits): a writer may stop as soon as the payload grows beyond it.
  uint64_t payload_length_limit = 0;
};

// The placement of a setup executable's two containers behind the launcher `launcher`, for a file
// that is written piece by piece: `*placement` receives where containers of `engine_length` and
// `payload_length` bytes go, and `*headed` the launcher with the two section headers and the
// counts written, but its CheckSum field unchanged. The launcher's bytes are the first bytes of the
// setup executable; the engine container's offset does not depend on the lengths, nor the payload
// container's on `payload_length`. The layout:
//   - two section headers behind the last one, `.qmbstub` then `.qmbarch`, names filling the
//     8-byte field without a terminator;
//   - their raw data behind the launcher's last raw data (`.reloc`), each starting on the file
//     alignment, without a gap (with `page_align`: each on the next kPageAlignment boundary, the
//     gaps zero and outside every section); SizeOfRawData is the container length rounded up to the
//     file alignment, the rest zero;
//   - VirtualSize is the container length for `.qmbstub` and SizeOfRawData for `.qmbarch`; each
//     VirtualAddress is the end of the section before it rounded up to the section alignment;
//     Characteristics kContainerSectionCharacteristics;
//   - NumberOfSections, SizeOfInitializedData (plus both SizeOfRawData) and SizeOfImage (the end
//     of `.qmbarch` rounded up to the section alignment) updated.
// The launcher's own alignments are used; for loader.exe they are 0x200 and 0x1000.
//
// Refused, with a message saying why: a file that is not a 32-bit PE; one without sections; one
// that already has a `.qmbstub` or `.qmbarch` section; one whose headers have no room for two more
// section headers (the 80 bytes behind the section table must be zero and lie within
// SizeOfHeaders and before the first section's raw data); one that carries data behind its last
// section, such as a certificate table or an appended argument block (sign and append after
// placing, never before: both would be lost or invalid otherwise); one shorter than its section
// table says; a length below the 77-byte prefix; a result that would not fit 32-bit offsets; an
// image (SizeOfImage) of kMaxImageSize or more (ImageSizeProblem). Returns an empty string on
// success.
std::string PlanContainers(const std::vector<uint8_t>& launcher, uint64_t engine_length,
                           uint64_t payload_length, ContainerPlacement* placement,
                           std::vector<uint8_t>* headed, const PlacementOptions& options = {});

}  // namespace qmb::pack
