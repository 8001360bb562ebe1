// The resource directory walk: three levels, offsets relative to the directory's start, data
// entries by RVA.
#include "pack/pe_resources.h"

#include <algorithm>

#include "pack/le_bytes.h"

namespace qmb::pack {
namespace {

// Flattens the resource tree into a list with one item for each data entry. ReadResources finds
// the root, sets the limit and starts ReadLevel, which calls itself for the level below and adds a
// resource on the third. One Walk carries the file, the list and the count of entries visited
// through all the calls, while the keys found on the way down travel in copies of a PeResource. An
// error on any level ends the whole walk and leaves the list empty.
constexpr size_t kResourceDirectory = 2;
constexpr size_t kMaxResources = 65536;  // a directory that lists more is taken as damaged
constexpr size_t kEntryBytes = 8;        // one directory entry

struct Walk {
  const std::vector<uint8_t>& file;
  const PeImage& image;
  size_t base;  // file offset of the directory's root
  std::vector<PeResource>* out;
  // Counts entries on all levels, so a tree with a single resource already takes three.
  size_t visited = 0;
  // Entries shared between directories can make a small file list many resources; the walk takes
  // no more entries than the file could hold without sharing.
  size_t max_visits = 0;
};

std::string ReadKey(const Walk& w, uint32_t raw, PeResourceKey* key) {
  *key = PeResourceKey{};
  // The top bit tells a string's offset from a number: 0x80000120 points 0x120 bytes past the
  // root, while 16 is the id 16.
  if ((raw & 0x80000000u) == 0) {
    key->id = raw;
    return "";
  }
  key->is_name = true;
  const size_t off = w.base + (raw & 0x7FFFFFFFu);
  uint16_t length = 0;
  // The test against w.base catches a sum that wrapped around where size_t has 32 bits.
  if (off < w.base || !Get16(w.file, off, &length) || !Fits(w.file, off + 2, 2 * size_t{length})) {
    return "resource name outside the file";
  }
  key->name_offset = off + 2;
  key->name_length = length;
  return "";
}

// Reads the directory at `dir` (relative to the root) on `level` 0 (types), 1 (names) or
// 2 (languages); `partial` carries the keys of the levels above.
std::string ReadLevel(Walk& w, uint32_t dir, int level, PeResource partial) {
  const size_t at = w.base + dir;
  uint32_t named = 0, ids = 0;
  if (at < w.base || !Get16(w.file, at + 12, &named) || !Get16(w.file, at + 14, &ids)) {
    return "resource directory outside the file";
  }
  for (uint32_t i = 0; i < named + ids; ++i) {
    if (++w.visited > w.max_visits) return "resource directory too large or looping";
    const size_t entry = at + 16 + 8 * size_t{i};
    uint32_t raw_name = 0, target = 0;
    if (!Get32(w.file, entry, &raw_name) || !Get32(w.file, entry + 4, &target)) {
      return "resource directory entry outside the file";
    }
    // A new copy for each entry, so that the keys of one do not carry over to the next.
    PeResource r = partial;
    std::string error;
    if (level == 0) error = ReadKey(w, raw_name, &r.type);
    if (level == 1) error = ReadKey(w, raw_name, &r.name);
    if (level == 2) {
      if (raw_name & 0x80000000u) return "resource language given by name";
      r.language = raw_name;
    }
    if (!error.empty()) return error;
    const bool is_directory = (target & 0x80000000u) != 0;
    if (level < 2) {
      if (!is_directory) return "resource data entry above the language level";
      // A directory that points back to itself is read on three levels at most, as the language
      // level accepts no further directory.
      if ((error = ReadLevel(w, target & 0x7FFFFFFFu, level + 1, r)) != "") return error;
      continue;
    }
    if (is_directory) return "resource directory below the language level";
    const size_t data = w.base + target;
    if (data < w.base || !Get32(w.file, data, &r.data_rva) || !Get32(w.file, data + 4, &r.size) ||
        !Get32(w.file, data + 8, &r.code_page)) {
      return "resource data entry outside the file";
    }
    // The data entry was found relative to the root, but the address inside it is an RVA and goes
    // through the section table. The offset is compared first so that the subtraction cannot wrap.
    if (!RvaToOffset(w.image, r.data_rva, &r.data_offset) || r.data_offset > w.file.size() ||
        w.file.size() - r.data_offset < r.size) {
      return "resource data outside the file";
    }
    w.out->push_back(r);
  }
  return "";
}

}  // namespace

std::u16string PeResourceName(const std::vector<uint8_t>& file, const PeResourceKey& key) {
  std::u16string name;
  // This one check covers all reads of the loop. A key that does not fit the given file yields an
  // empty name.
  if (!key.is_name || !Fits(file, key.name_offset, 2 * size_t{key.name_length})) return name;
  name.reserve(key.name_length);
  for (size_t i = 0; i < key.name_length; ++i) {
    name.push_back(static_cast<char16_t>(Le16(file, key.name_offset + 2 * i)));
  }
  return name;
}

std::string ReadResources(const std::vector<uint8_t>& file, const PeImage& image,
                          std::vector<PeResource>* resources) {
  resources->clear();
  if (image.directories.size() <= kResourceDirectory ||
      image.directories[kResourceDirectory].virtual_address == 0) {
    return "";
  }
  size_t base = 0;
  if (!RvaToOffset(image, image.directories[kResourceDirectory].virtual_address, &base)) {
    return "resource directory outside the sections";
  }
  Walk w{file, image, base, resources};
  // A file of 4,096 bytes allows 512 visits; from 512 KiB up the fixed limit applies.
  w.max_visits = std::min(kMaxResources, file.size() / kEntryBytes);
  std::string error = ReadLevel(w, 0, 0, PeResource{});
  if (!error.empty()) resources->clear();
  return error;
}

const PeResource* PickPeResource(const std::vector<PeResource>& resources, uint32_t type,
                                 uint32_t id) {
  const PeResource* first = nullptr;
  const PeResource* english = nullptr;
  for (const PeResource& r : resources) {
    if (r.type.is_name || r.type.id != type || r.name.is_name || r.name.id != id) continue;
    // Neutral wins at once, wherever it stands in the list. Of 0x407 and 0x409 the second is
    // taken, of 0x407 and 0x40C the first. The result points into the vector, so it is good only
    // while that is left unchanged.
    if (r.language == 0) return &r;
    if (r.language == 0x409 && english == nullptr) english = &r;
    if (first == nullptr) first = &r;
  }
  return english != nullptr ? english : first;
}

}  // namespace qmb::pack
