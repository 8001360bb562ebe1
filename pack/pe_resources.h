// Reading the resource directory of a 32-bit PE file held in memory: every resource as its type,
// name and language with the file position of its data. This is the one walk of the directory in
// the packaging library; the version resource is found through it too. Part of the packaging
// library (pack/); every offset is checked against the end of the bytes and the walk is bounded,
// so a damaged directory gives an error text, never a read out of bounds or an endless loop.
//
// Memory: names stay in the file (a key holds their position), so a directory that lists one long
// name for many resources costs nothing per resource; the list itself holds at most one resource
// per 8 bytes of the file, and never more than 65,536.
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

// A type or name of the directory: a number, or a UTF-16 string in the file when `is_name` is
// set (`name_length` characters at file offset `name_offset`, checked to lie within the file).
struct PeResourceKey {
  bool is_name = false;
  uint32_t id = 0;
  size_t name_offset = 0;
  uint16_t name_length = 0;
};

// The characters of a key's name (empty for a numeric key), read from the file the key came from.
std::u16string PeResourceName(const std::vector<uint8_t>& file, const PeResourceKey& key);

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
// empty); otherwise what is wrong ("resource directory too large or looping" once the walk has
// visited 65,536 entries or one per 8 bytes of the file), and `*resources` is empty.
std::string ReadResources(const std::vector<uint8_t>& file, const PeImage& image,
                          std::vector<PeResource>* resources);

// The resource with numeric type `type` and numeric name `id` that version.dll picks on an English
// system: of its languages the neutral one (0), else US English (0x409), else the first; or null.
const PeResource* PickPeResource(const std::vector<PeResource>& resources, uint32_t type,
                                 uint32_t id);

}  // namespace qmb::pack
