// The packaging steps done whole in memory, which only the tests and benchmarks need (the
// packaging library itself streams its output): a container built into bytes or written to a file,
// an entry stream given as it is compressed into a container, the two containers placed behind a
// launcher in one pass, the PE checksum of a file in memory (computed, checked, stored), the import
// table and a resource by its numbers. Each is made of the packaging library's own parts. Both
// builds; every function returns an empty string or what is wrong, as pack/ does.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pack/container_writer.h"
#include "pack/pe_image.h"
#include "pack/pe_resources.h"
#include "pack/pe_sections.h"

namespace qmbtest {

// A whole container (prefix and stream) in memory, from entries (checked as the writer checks
// them) or from an entry stream given as it is (nothing checked).
std::string BuildContainer(const std::vector<qmb::pack::ContainerEntry>& entries,
                           const qmb::pack::ContainerOptions& options,
                           std::vector<uint8_t>* container);
std::string BuildContainerFromStream(const std::vector<uint8_t>& entry_stream,
                                     const qmb::pack::ContainerOptions& options,
                                     std::vector<uint8_t>* container);

// A whole container in the file `path`, through a temporary file beside it renamed over it at the
// end (pack/output_file.h); `*container_length` (optional) receives its length.
std::string WriteContainerFile(const std::vector<qmb::pack::ContainerEntry>& entries,
                               const qmb::pack::ContainerOptions& options, const std::string& path,
                               uint64_t* container_length = nullptr);

// The setup executable `*setup` from `launcher` and the two containers (each exactly its
// ContainerLength bytes long), laid out by PlanContainers, with a valid checksum; refused as
// PlanContainers refuses, and for a container whose ContainerLength differs from its length.
std::string PlaceContainers(const std::vector<uint8_t>& launcher,
                            const std::vector<uint8_t>& engine_container,
                            const std::vector<uint8_t>& payload_container,
                            std::vector<uint8_t>* setup,
                            const qmb::pack::PlacementOptions& options = {});

// The PE checksum of `file` with its CheckSum field at `checksum_offset` counted as zero (0 when
// the field does not fit); the stored value checked ("" when it agrees, else both values); the
// computed value stored (the file parsed as a 32-bit PE for the field's place).
uint32_t ComputePeChecksum(const std::vector<uint8_t>& file, size_t checksum_offset);
std::string VerifyPeChecksum(const std::vector<uint8_t>& file);
std::string UpdatePeChecksum(std::vector<uint8_t>* file);

struct PeImport {
  std::string dll;
  std::vector<std::string> functions;  // by name; ordinals as "#n"
};
// The import directory of a 32-bit PE file.
std::string ReadImports(const std::vector<uint8_t>& file, const qmb::pack::PeImage& image,
                        std::vector<PeImport>* imports);

// The first resource with numeric type `type`, numeric name `id` and language `language`, or null.
const qmb::pack::PeResource* FindPeResource(const std::vector<qmb::pack::PeResource>& resources,
                                            uint32_t type, uint32_t id, uint32_t language);

}  // namespace qmbtest
