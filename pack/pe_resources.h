// Reading the resource directory of a 32-bit PE file held in memory: every resource as its type,
// name and language with the file position of its data. Part of the packaging library (pack/);
// every offset is checked against the end of the bytes and the walk is bounded, so a damaged
// directory gives an error text, never a read out of bounds or an endless loop.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pack/pe_image.h"

namespace qmb::pack {

constexpr uint32_t kRtIcon = 3;
constexpr uint32_t kRtGroupIcon = 14;
constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kRtManifest = 24;

// A type or name of the directory: a number, or a UTF-16 string when `is_name` is set.
struct PeResourceKey {
  bool is_name = false;
  uint32_t id = 0;
  std::u16string name;
};

struct PeResource {
  PeResourceKey type;
  PeResourceKey name;
  uint32_t language = 0;
  uint32_t data_rva = 0;
  uint32_t size = 0;
  uint32_t code_page = 0;
  size_t data_offset = 0;  // file offset of the data; `size` bytes from there lie within the file
};

// Walks the three levels (type, name, language) of the resource directory in directory order.
// Returns an empty string on success, also for a file without resources (then `*resources` is
// empty); otherwise what is wrong.
std::string ReadResources(const std::vector<uint8_t>& file, const PeImage& image,
                          std::vector<PeResource>* resources);

// The first resource with numeric type `type`, numeric name `id` and language `language`, or null.
const PeResource* FindPeResource(const std::vector<PeResource>& resources, uint32_t type, uint32_t id,
                               uint32_t language);

}  // namespace qmb::pack
