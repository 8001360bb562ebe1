// Icons: an icon file (.ico) read and checked, the icon group of a PE file read (the sizes it
// lists), and a launcher's icon group and images replaced by the images of an icon file. Part of
// the packaging library (pack/), over the resource directory's reader and writer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qmb::pack {

constexpr uint64_t kMaxIconFile = 16u << 20;

// One image of an icon, as both an icon file and an icon group describe it.
struct IconImage {
  unsigned width = 0;   // 1 to 256
  unsigned height = 0;  // 1 to 256
  uint8_t colors = 0;   // palette entries, 0 for 8 bits per pixel or more
  uint16_t planes = 0;
  uint16_t bit_count = 0;
  std::vector<uint8_t> data;  // a bitmap (BITMAPINFOHEADER and bits) or a PNG file
};

// The images of the icon file `ico`. Refused, with what is wrong: not an icon file (no icon
// header), no images or more than 256, an image that lies outside the file or is empty, an image
// that is neither a bitmap nor a PNG file.
std::string ParseIconFile(const std::vector<uint8_t>& ico, std::vector<IconImage>* images);

// The images that the first icon group of the PE file `file` lists (sizes and depths; `data` is
// left empty). A file without an icon group has none.
std::string ReadIconGroup(const std::vector<uint8_t>& file, std::vector<IconImage>* images);

// Replaces the first icon group of `file` (RT_GROUP_ICON; a new group 1 in language 0 when there
// is none) and every icon image (RT_ICON) by `images`, numbered 1 to N in the group's language;
// the other resources stay as they are (WriteResources). Returns an empty string on success.
std::string ReplaceIcons(std::vector<uint8_t>* file, const std::vector<IconImage>& images);

}  // namespace qmb::pack
