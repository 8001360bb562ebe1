// Icon files and icon groups: both start with the same 6-byte header (reserved 0, type 1, count)
// and 12 bytes per image; the file follows them with the image's offset, the group with the
// image's resource number.
#include "pack/icon_resource.h"

#include "pack/le_bytes.h"
#include "pack/pe_resources.h"
#include "pack/resource_writer.h"

namespace qmb::pack {
namespace {

constexpr size_t kHeader = 6;
constexpr size_t kFileEntry = 16;
constexpr size_t kGroupEntry = 14;
constexpr size_t kMaxImages = 256;

// Reads the 12 bytes an icon file's and an icon group's entries share.
void ReadEntry(const std::vector<uint8_t>& b, size_t at, IconImage* image) {
  // One byte cannot hold 256, so the format stores that size as 0; AppendEntry turns it back.
  image->width = b[at] == 0 ? 256 : b[at];
  image->height = b[at + 1] == 0 ? 256 : b[at + 1];
  image->colors = b[at + 2];
  image->planes = Le16(b, at + 4);
  image->bit_count = Le16(b, at + 6);
}

// Writes the 12 shared bytes. The caller must add the two-byte resource number to complete a group
// entry of kGroupEntry bytes.
void AppendEntry(std::vector<uint8_t>* b, const IconImage& image) {
  b->push_back(static_cast<uint8_t>(image.width >= 256 ? 0 : image.width));
  b->push_back(static_cast<uint8_t>(image.height >= 256 ? 0 : image.height));
  b->push_back(image.colors);
  b->push_back(0);
  const size_t at = b->size();
  b->resize(at + 8);
  Put16(b, at, image.planes);
  Put16(b, at + 2, image.bit_count);
  // The length comes from the image data itself, so the entry agrees with the RT_ICON resource
  // that ReplaceIcons writes from the same data.
  Put32(b, at + 4, static_cast<uint32_t>(image.data.size()));
}

// The header of an icon file or group with `count` images, or why it is none.
std::string ReadHeader(const std::vector<uint8_t>& b, size_t entry_size, size_t* count) {
  uint16_t reserved = 0, type = 0, n = 0;
  if (!Get16(b, 0, &reserved) || !Get16(b, 2, &type) || !Get16(b, 4, &n) || reserved != 0 ||
      type != 1) {
    return "not an icon file (no icon header)";
  }
  if (n == 0) return "an icon file without images";
  if (n > kMaxImages) return "an icon file of more than 256 images";
  // Once this passes, the callers read each entry without a bounds check of their own. With n at
  // most 256, the list of an icon file takes at most 16 * 256 = 4096 bytes.
  if (!Fits(b, kHeader, entry_size * n)) return "its list of images ends beyond the file";
  *count = n;
  return "";
}

}  // namespace

// Stops at the first bad image. The images before it are then still in *images, so the list counts
// as complete when the returned text is empty.
std::string ParseIconFile(const std::vector<uint8_t>& ico, std::vector<IconImage>* images) {
  images->clear();
  size_t count = 0;
  std::string problem = ReadHeader(ico, kFileEntry, &count);
  if (!problem.empty()) return problem;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kHeader + kFileEntry * i;
    IconImage image;
    ReadEntry(ico, at, &image);
    const uint32_t size = Le32(ico, at + 8), offset = Le32(ico, at + 12);
    const std::string which = "image " + std::to_string(i + 1);
    if (size == 0) return which + " is empty";
    // Must come before the copy below, which forms iterators from offset and size as the file
    // gives them.
    if (!Fits(ico, offset, size)) return which + " lies beyond the end of the file";
    image.data.assign(ico.begin() + offset, ico.begin() + offset + size);
    // The size tests come first so that the bytes compared exist. A PNG is known by the first four
    // bytes of its signature, a bitmap by the leading field of its BITMAPINFOHEADER, the header's
    // own size of 40.
    const bool png = size >= 8 && image.data[0] == 0x89 && image.data[1] == 'P' &&
                     image.data[2] == 'N' && image.data[3] == 'G';
    const bool bitmap = size >= 40 && Le32(image.data, 0) == 40;
    if (!png && !bitmap) return which + " is neither a bitmap nor a PNG image";
    images->push_back(std::move(image));
  }
  return "";
}

std::string ReadIconGroup(const std::vector<uint8_t>& file, std::vector<IconImage>* images) {
  images->clear();
  std::vector<ResourceItem> items;
  std::string problem = ReadResourceItems(file, &items);
  if (!problem.empty()) return problem;
  for (const ResourceItem& item : items) {
    // A type given by name is passed over whatever its id holds; the numeric id counts when
    // is_name is false.
    if (item.type.is_name || item.type.id != kRtGroupIcon) continue;
    size_t count = 0;
    if (!(problem = ReadHeader(item.data, kGroupEntry, &count)).empty())
      return "its icon group is damaged: " + problem;
    for (size_t i = 0; i < count; ++i) {
      IconImage entry;
      ReadEntry(item.data, kHeader + kGroupEntry * i, &entry);
      images->push_back(entry);
    }
    // Ends at the first group, so later groups are not looked at.
    return "";
  }
  return "";
}

std::string ReplaceIcons(std::vector<uint8_t>* file, const std::vector<IconImage>& images) {
  std::vector<ResourceItem> items;
  std::string problem = ReadResourceItems(*file, &items);
  if (!problem.empty()) return problem;
  // These defaults, group 1 in language 0, stand when the loop below finds no group.
  ResourceKey group_name;
  group_name.id = 1;
  uint32_t language = 0;
  for (const ResourceItem& item : items) {
    if (!item.type.is_name && item.type.id == kRtGroupIcon) {
      // Copied, because the loop that fills kept moves items away, while the name is still needed
      // for comparing there and for the new group.
      group_name = item.name;
      language = item.language;
      break;
    }
  }
  std::vector<ResourceItem> kept;
  for (ResourceItem& item : items) {
    const bool icon = !item.type.is_name && item.type.id == kRtIcon;
    // The language is not compared, so versions of this group in other languages go too. Groups
    // under another name are kept.
    const bool the_group = !item.type.is_name && item.type.id == kRtGroupIcon &&
                           item.name.is_name == group_name.is_name &&
                           item.name.id == group_name.id && item.name.name == group_name.name;
    if (!icon && !the_group) kept.push_back(std::move(item));
  }
  ResourceItem group;
  group.type.id = kRtGroupIcon;
  group.name = group_name;
  group.language = language;
  // Reserved 0, type 1 and the count, each 16 bits with the low byte first: 256 images give the
  // count bytes 0, 1.
  group.data = {
      0, 0, 1, 0, static_cast<uint8_t>(images.size()), static_cast<uint8_t>(images.size() >> 8)};
  for (size_t i = 0; i < images.size(); ++i) {
    AppendEntry(&group.data, images[i]);
    // This number ties the group entry to its image: the RT_ICON resource below gets the same i +
    // 1 as its id, and the two must stay equal.
    group.data.push_back(static_cast<uint8_t>(i + 1));
    group.data.push_back(static_cast<uint8_t>((i + 1) >> 8));
    ResourceItem icon;
    icon.type.id = kRtIcon;
    icon.name.id = static_cast<uint32_t>(i + 1);
    icon.language = language;
    icon.data = images[i].data;
    kept.push_back(std::move(icon));
  }
  kept.push_back(std::move(group));
  // *file is handed over for change here; a failure to read its resources has returned before,
  // with the file as it was.
  return WriteResources(file, kept);
}

}  // namespace qmb::pack
