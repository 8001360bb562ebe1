// The resource section written anew: layout of the directory, then the section table and the
// headers changed to fit it.
#include "pack/resource_writer.h"

#include <algorithm>
#include <map>

#include "pack/le_bytes.h"
#include "pack/pe_image.h"

namespace qmb::pack {
namespace {

// Indexes into the optional header's array of data directories, where each slot is 8 bytes: an
// address, then a size.
constexpr size_t kResourceDirectory = 2;
constexpr size_t kBaseRelocations = 5;

// Rounds up to a multiple of `alignment`, which must not be zero: 0x1201 with 0x200 gives 0x1400,
// while 0x1200 stays as it is.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Little-endian; just the low 16 bits are kept, so the counts and name lengths passed in must fit
// them.
void Append16(std::vector<uint8_t>* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

void Append32(std::vector<uint8_t>* b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b->push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// The order of the format: names first, by their characters (upper case of ASCII letters, as the
// system compares them), then numbers.
bool KeyBefore(const ResourceKey& a, const ResourceKey& b) {
  if (a.is_name != b.is_name) return a.is_name;
  if (!a.is_name) return a.id < b.id;
  auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; };
  return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                      [&](char16_t x, char16_t y) { return upper(x) < upper(y); });
}

// Equality is derived from KeyBefore so that sorting and grouping agree: `Icon` and `ICON` are one
// key here, though the strings differ.
bool SameKey(const ResourceKey& a, const ResourceKey& b) {
  return !KeyBefore(a, b) && !KeyBefore(b, a);
}

ResourceKey KeyOf(const std::vector<uint8_t>& file, const PeResourceKey& key) {
  ResourceKey k;
  k.is_name = key.is_name;
  k.id = key.id;
  if (key.is_name) k.name = PeResourceName(file, key);
  return k;
}

// The section's bytes: directories (root, types' names, names' languages), then the names, the
// data entries, the data; `rva` is where the section starts in the image.
std::vector<uint8_t> LayOut(std::vector<ResourceItem> items, uint32_t rva) {
  // Stable, so items with equal type, name and language keep the caller's order. The grouping
  // below needs equal keys to be neighbours, which this sort provides.
  std::stable_sort(items.begin(), items.end(), [](const ResourceItem& a, const ResourceItem& b) {
    if (!SameKey(a.type, b.type)) return KeyBefore(a.type, b.type);
    if (!SameKey(a.name, b.name)) return KeyBefore(a.name, b.name);
    return a.language < b.language;
  });
  // The directories, level by level: each a list of item ranges [begin, end) that share a key.
  struct Directory {
    size_t begin, end;
    int level;  // 0 types, 1 names, 2 languages
    size_t offset = 0;
  };
  // Splits a sorted range into runs that share the key of `level`; each run becomes one directory
  // entry. It is called again for sizes and for output, so `items` must not change after the sort.
  auto groups = [&](size_t begin, size_t end, int level) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t i = begin; i < end;) {
      size_t j = i + 1;
      while (j < end && (level == 0   ? SameKey(items[j].type, items[i].type)
                         : level == 1 ? SameKey(items[j].name, items[i].name)
                                      : items[j].language == items[i].language)) {
        ++j;
      }
      out.push_back({i, j});
      i = j;
    }
    return out;
  };
  // The list grows while it is walked, hence the index rather than iterators. Type 3 with names 1
  // and 2 and type 16 with name 1, one language each, give the root, two name directories and
  // three language directories, in that order. With no items the root alone remains, with no
  // entries.
  std::vector<Directory> directories = {{0, items.size(), 0}};
  for (size_t d = 0; d < directories.size(); ++d) {
    if (directories[d].level == 2) continue;
    for (const auto& [b, e] :
         groups(directories[d].begin, directories[d].end, directories[d].level))
      directories.push_back({b, e, directories[d].level + 1});
  }
  // Offsets: every directory (16 bytes and 8 per entry), then the names, the data entries, data.
  size_t at = 0;
  // Offsets need a pass of their own because a parent is written before its children yet holds
  // their offsets. The example above takes 32 + 32 + 24 + 3 * 24 = 160 bytes.
  for (Directory& d : directories) {
    d.offset = at;
    at += 16 + 8 * groups(d.begin, d.end, d.level).size();
  }
  std::map<std::u16string, size_t> names;  // each name once, at its offset
  std::vector<const std::u16string*> name_order;
  for (const ResourceItem& item : items) {
    for (const ResourceKey* k : {&item.type, &item.name}) {
      // Types and names share one pool, keyed by exact spelling; `emplace` reports true just for a
      // new spelling, so a repeated one takes no more room. The stored pointers refer into
      // `items`.
      if (k->is_name && names.emplace(k->name, at).second) {
        name_order.push_back(&k->name);
        at += 2 + 2 * k->name.size();
      }
    }
  }
  at = AlignUp(at, 4);
  const size_t entries_at = at;
  // One 16-byte data entry per item, in sorted order, so item `i` has its entry at `entries_at +
  // 16 * i`.
  at += 16 * items.size();
  std::vector<size_t> data_at;
  for (const ResourceItem& item : items) {
    // Data starts on 8-byte boundaries: 13 bytes at offset 208 end at 221, and the next item
    // starts at 224.
    at = AlignUp(at, 8);
    data_at.push_back(at);
    at += item.data.size();
  }

  std::vector<uint8_t> out;
  out.reserve(at);
  size_t next_child = 1;  // directories were made breadth first: children follow in order
  for (const Directory& d : directories) {
    const auto children = groups(d.begin, d.end, d.level);
    size_t named = 0;
    for (const auto& [b, e] : children) {
      (void)e;
      // The header counts named and numbered entries separately; languages are always numbers. The
      // sort has already put the named ones first.
      named += d.level == 0 ? items[b].type.is_name : d.level == 1 ? items[b].name.is_name : 0;
    }
    Append32(&out, 0);  // Characteristics
    Append32(&out, 0);  // TimeDateStamp
    Append32(&out, 0);  // MajorVersion, MinorVersion
    Append16(&out, static_cast<uint32_t>(named));
    Append16(&out, static_cast<uint32_t>(children.size() - named));
    for (const auto& [b, e] : children) {
      (void)e;
      const ResourceItem& first = items[b];
      if (d.level == 2) {
        Append32(&out, first.language);
        // A clear high bit marks a data entry rather than a subdirectory. `b` is the run's first
        // item, so among duplicates of type, name and language the first one given is the one
        // reached.
        Append32(&out, static_cast<uint32_t>(entries_at + 16 * b));
        continue;
      }
      const ResourceKey& key = d.level == 0 ? first.type : first.name;
      // The high bit tells a name's offset from a number; both this offset and the child's below
      // count from the start of the section.
      Append32(&out,
               key.is_name ? 0x80000000u | static_cast<uint32_t>(names.at(key.name)) : key.id);
      Append32(&out, 0x80000000u | static_cast<uint32_t>(directories[next_child++].offset));
    }
  }
  for (const std::u16string* name : name_order) {
    // The length counts UTF-16 units and no terminator follows, matching the 2 + 2 * size bytes
    // reserved above.
    Append16(&out, static_cast<uint32_t>(name->size()));
    for (char16_t c : *name) Append16(&out, c);
  }
  // Zero fill up to the aligned start of the data entries.
  out.resize(entries_at);
  for (size_t i = 0; i < items.size(); ++i) {
    // Unlike the offsets in the directories, a data entry holds an address in the image, hence the
    // added `rva`.
    Append32(&out, rva + static_cast<uint32_t>(data_at[i]));
    Append32(&out, static_cast<uint32_t>(items[i].data.size()));
    Append32(&out, items[i].code_page);
    Append32(&out, 0);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    out.resize(data_at[i]);
    out.insert(out.end(), items[i].data.begin(), items[i].data.end());
  }
  return out;
}

}  // namespace

// `items` is cleared first and filled after both parsing steps succeed, so a returned problem
// leaves it empty. The copies do not depend on `file` afterwards, so the items can be edited and
// handed to WriteResources for the same file.
std::string ReadResourceItems(const std::vector<uint8_t>& file, std::vector<ResourceItem>* items) {
  items->clear();
  PeImage image;
  std::string problem = ParsePe(file, &image);
  if (!problem.empty()) return problem;
  std::vector<PeResource> resources;
  if (!(problem = ReadResources(file, image, &resources)).empty()) return problem;
  for (const PeResource& r : resources) {
    ResourceItem item;
    item.type = KeyOf(file, r.type);
    item.name = KeyOf(file, r.name);
    item.language = r.language;
    item.code_page = r.code_page;
    item.data.assign(file.begin() + static_cast<std::ptrdiff_t>(r.data_offset),
                     file.begin() + static_cast<std::ptrdiff_t>(r.data_offset + r.size));
    items->push_back(std::move(item));
  }
  return "";
}

// Lays out the new section, works out how far the file and the image must shift, and refuses
// before anything is changed. The result is built in a separate buffer and swapped in at the end,
// so each refusal leaves `*file` intact. The CheckSum field is not recomputed here.
std::string WriteResources(std::vector<uint8_t>* file, const std::vector<ResourceItem>& items) {
  PeImage image;
  std::string problem = ParsePe(*file, &image);
  if (!problem.empty()) return problem;
  // Both the resource and the base relocation slots are read and patched below, so the array must
  // reach index 5.
  if (image.directories.size() <= kBaseRelocations) return "its data directories are too few";
  const uint32_t rva = image.directories[kResourceDirectory].virtual_address;
  const PeSection* rsrc = nullptr;
  for (const PeSection& s : image.sections) {
    // The directory must start exactly at the section's address because the whole section is
    // replaced; an address of 0 means there are no resources.
    if (rva != 0 && s.virtual_address == rva) rsrc = &s;
  }
  if (rsrc == nullptr) return "its resources do not start a section of their own";
  const std::vector<uint8_t> section = LayOut(items, rva);
  // The raw size never shrinks. With file alignment 0x200 and 0x1000 old bytes, 0x1234 new bytes
  // need 0x1400 and shift what follows by 0x400; 0x800 new bytes keep 0x1000 and shift nothing.
  const uint64_t raw_size =
      std::max<uint64_t>(AlignUp(section.size(), image.file_alignment), rsrc->size_of_raw_data);
  const uint64_t raw_delta = raw_size - rsrc->size_of_raw_data;
  // The next section's address, where the resources must end in the image.
  uint64_t next_va = UINT64_MAX;
  for (const PeSection& s : image.sections) {
    if (s.virtual_address > rva) next_va = std::min<uint64_t>(next_va, s.virtual_address);
  }
  const uint64_t needed_va = AlignUp(uint64_t{rva} + section.size(), image.section_alignment);
  // Addresses move just when the resources would run into the next section: 0x1234 bytes at 0x5000
  // with alignment 0x1000 need up to 0x7000, so a next section at 0x6000 moves by 0x1000 and one
  // at 0x7000 stays.
  const uint64_t va_delta = next_va != UINT64_MAX && needed_va > next_va ? needed_va - next_va : 0;
  const uint64_t raw_end = uint64_t{rsrc->pointer_to_raw_data} + rsrc->size_of_raw_data;
  if (raw_end > file->size()) return "it is shorter than its section table says";
  for (const PeSection& s : image.sections) {
    // A section counts as behind by address or by file position, as the two orders may differ.
    // `.reloc` may move because its header and its data directory are both patched below.
    const bool behind =
        s.virtual_address > rva || (s.size_of_raw_data != 0 && s.pointer_to_raw_data >= raw_end);
    if (behind && s.name != ".reloc" && (raw_delta != 0 || va_delta != 0)) {
      return "its section " + s.name + " lies behind the resources and cannot move to make room";
    }
  }
  for (size_t d = 0; d < image.directories.size(); ++d) {
    const uint32_t at = image.directories[d].virtual_address;
    // Directory 4, the certificate table, holds a file offset instead of an image address, so
    // comparing it with `rva` would mean nothing.
    if (d != kResourceDirectory && d != kBaseRelocations && d != 4 && at > rva &&
        (raw_delta != 0 || va_delta != 0)) {
      return "its data directory " + std::to_string(d) + " lies behind the resources";
    }
  }
  if (uint64_t{image.size_of_image} + va_delta > 0xFFFFFFFFull ||
      file->size() + raw_delta > 0xFFFFFFFFull) {
    return "its resources would make it larger than 4 GiB";
  }

  std::vector<uint8_t> out(file->begin(), file->begin() + rsrc->pointer_to_raw_data);
  out.insert(out.end(), section.begin(), section.end());
  // Fills the rest of the raw data with zeros, so no old resource bytes remain; everything from
  // the old `raw_end` on is then copied behind it.
  out.resize(static_cast<size_t>(rsrc->pointer_to_raw_data + raw_size), 0);
  out.insert(out.end(), file->begin() + static_cast<std::ptrdiff_t>(raw_end), file->end());
  for (const PeSection& s : image.sections) {
    if (&s == rsrc) {
      // Section header fields: VirtualSize at 8 takes the exact length, SizeOfRawData at 16 the
      // aligned one. The section's own address and file position stay.
      Put32(&out, s.header_offset + 8, static_cast<uint32_t>(section.size()));
      Put32(&out, s.header_offset + 16, static_cast<uint32_t>(raw_size));
      continue;
    }
    // VirtualAddress at 12 and PointerToRawData at 20 shift independently, since either delta can
    // be zero while the other is not.
    if (s.virtual_address > rva) Put32(&out, s.header_offset + 12, s.virtual_address + va_delta);
    if (s.size_of_raw_data != 0 && s.pointer_to_raw_data >= raw_end)
      Put32(&out, s.header_offset + 20, static_cast<uint32_t>(s.pointer_to_raw_data + raw_delta));
  }
  // In a 32-bit optional header the data directories start at byte 96; the extra 4 below selects a
  // slot's size field.
  const size_t directories = image.optional_offset + 96;
  Put32(&out, directories + 8 * kResourceDirectory + 4, static_cast<uint32_t>(section.size()));
  const uint32_t relocations = image.directories[kBaseRelocations].virtual_address;
  if (relocations > rva)
    Put32(&out, directories + 8 * kBaseRelocations, relocations + static_cast<uint32_t>(va_delta));
  Put32(&out, image.optional_offset + 56, image.size_of_image + static_cast<uint32_t>(va_delta));
  Put32(&out, image.optional_offset + 8,
        image.size_of_initialized_data + static_cast<uint32_t>(raw_delta));
  file->swap(out);
  return "";
}

}  // namespace qmb::pack
