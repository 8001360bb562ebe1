// Writing the resource section of a 32-bit PE file anew: from a list of resources (each with its
// type, name, language, code page and data) to the three-level directory, the names, the data
// entries and the data, placed in the file's resource section, which grows where it must, the
// sections behind it moving with it. Part of the packaging library (pack/); the reader is
// pe_resources.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pack/pe_resources.h"

namespace qmb::pack {

// A type or name: a number, or a UTF-16 name.
struct ResourceKey {
  bool is_name = false;
  uint32_t id = 0;
  std::u16string name;
};

struct ResourceItem {
  ResourceKey type;
  ResourceKey name;
  uint32_t language = 0;
  uint32_t code_page = 0;
  std::vector<uint8_t> data;
};

// Every resource of `file` as items, in directory order (type, name and language keys as read,
// the data copied).
std::string ReadResourceItems(const std::vector<uint8_t>& file, std::vector<ResourceItem>* items);

// Replaces the resource section of `file` by one that holds `items` (in a directory sorted as the
// format asks: names before numbers at each level, names in order of their characters, numbers
// rising). The section keeps its place; when the new resources need more room than its raw data,
// it grows and the sections behind it move behind it, in the file and in the image. Refused,
// with `*file` left as it was: a file whose resource directory does not start its section, or
// whose sections behind the resources are anything but `.reloc` (moving code or data would break
// the addresses that point into them), or a directory other than the base relocations that lies
// behind the resources. Returns an empty string on success.
std::string WriteResources(std::vector<uint8_t>* file, const std::vector<ResourceItem>& items);

}  // namespace qmb::pack
