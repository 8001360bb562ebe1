// Bounds-checked reading of PE32 headers, sections and exports.
#include "pack/pe_image.h"

#include "pack/le_bytes.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qmb::pack {
// Decodes PE32 headers and the export table out of a byte vector. ParsePe runs first and fills the
// PeImage that RvaToOffset and ReadExports work from, so image and bytes must belong together.
// Export fields hold addresses in the loaded image; RvaToOffset turns them into file offsets
// through the section table, and the reads that follow check those offsets against the end of the
// file. ReadPeString fails on an offset at or beyond the end, as its loop then never runs.
bool ReadPeString(const std::vector<uint8_t>& b, size_t off, std::string* s) {
  s->clear();
  for (size_t i = off; i < b.size(); ++i) {
    if (b[i] == 0) return true;
    if (s->size() > 4096) return false;
    s->push_back(static_cast<char>(b[i]));
  }
  return false;
}

// Each offset is found from the one before: with e_lfanew 0x80 the COFF header is at 0x84, the
// optional header at 0x98 and, with opt_size 0xE0, the section table at 0x178. After an error the
// image holds what was read so far.
std::string ParsePe(const std::vector<uint8_t>& f, PeImage* img) {
  *img = PeImage{};
  uint16_t mz = 0;
  uint32_t lfanew = 0, sig = 0;
  if (!Get16(f, 0, &mz) || mz != 0x5A4D) return "not a PE file (no MZ signature)";
  if (!Get32(f, 0x3C, &lfanew) || !Get32(f, lfanew, &sig) || sig != 0x00004550) {
    return "not a PE file (no PE signature)";
  }
  img->pe_offset = lfanew;
  const size_t coff = lfanew + 4;
  uint16_t nsec = 0, opt_size = 0;
  if (!Get16(f, coff, &img->machine) || !Get16(f, coff + 2, &nsec) ||
      !Get16(f, coff + 16, &opt_size) || !Get16(f, coff + 18, &img->characteristics)) {
    return "truncated PE header";
  }
  img->optional_offset = coff + 20;
  const size_t o = img->optional_offset;
  if (!Get16(f, o, &img->magic)) return "truncated optional header";
  if (img->magic != 0x10B || img->machine != 0x14C) return "not a 32-bit PE file";
  uint32_t ndirs = 0;
  // The fixed part of a PE32 optional header is 96 bytes, its last field being the directory count
  // at offset 92.
  if (opt_size < 96 || !Get32(f, o + 16, &img->address_of_entry_point) ||
      !Get32(f, o + 8, &img->size_of_initialized_data) ||
      !Get32(f, o + 32, &img->section_alignment) || !Get32(f, o + 36, &img->file_alignment) ||
      !Get16(f, o + 48, &img->major_subsystem_version) ||
      !Get16(f, o + 50, &img->minor_subsystem_version) || !Get32(f, o + 56, &img->size_of_image) ||
      !Get32(f, o + 60, &img->size_of_headers) || !Get32(f, o + 64, &img->checksum) ||
      !Get16(f, o + 68, &img->subsystem) || !Get16(f, o + 70, &img->dll_characteristics) ||
      !Get32(f, o + 92, &ndirs)) {
    return "truncated optional header";
  }
  img->checksum_offset = o + 64;
  // ndirs is bounded first, so the product cannot overflow; the full 16 directories need 96 + 128
  // = 224 bytes.
  if (ndirs > 16 || 96 + ndirs * 8 > opt_size) return "bad data directory count";
  for (uint32_t i = 0; i < ndirs; ++i) {
    PeDataDirectory d;
    if (!Get32(f, o + 96 + i * 8, &d.virtual_address) || !Get32(f, o + 100 + i * 8, &d.size)) {
      return "truncated data directories";
    }
    img->directories.push_back(d);
  }
  // The table is found by opt_size and not by the directories read, as the optional header may be
  // longer than they need.
  img->section_table_offset = o + opt_size;
  for (uint16_t i = 0; i < nsec; ++i) {
    const size_t h = img->section_table_offset + static_cast<size_t>(i) * 40;
    // Covers the whole header, so the reads below need no test of their own; comparing h first
    // keeps the subtraction from wrapping.
    if (h > f.size() || f.size() - h < 40) return "truncated section table";
    PeSection s;
    // A name of eight characters fills the field without a NUL.
    for (size_t k = 0; k < 8 && f[h + k]; ++k) s.name.push_back(static_cast<char>(f[h + k]));
    Get32(f, h + 8, &s.virtual_size);
    Get32(f, h + 12, &s.virtual_address);
    Get32(f, h + 16, &s.size_of_raw_data);
    Get32(f, h + 20, &s.pointer_to_raw_data);
    Get32(f, h + 36, &s.characteristics);
    s.header_offset = h;
    img->sections.push_back(s);
  }
  return "";
}

bool RvaToOffset(const PeImage& img, uint32_t rva, size_t* offset) {
  for (const PeSection& s : img.sections) {
    // The raw size decides, since addresses beyond it have no bytes in the file. A section at
    // 0x1000 with 0x200 raw bytes at offset 0x400 maps 0x1010 to 0x410 and does not hold 0x1200.
    // The offset may still lie beyond the end of a truncated file, so callers must check it.
    if (rva >= s.virtual_address && rva - s.virtual_address < s.size_of_raw_data) {
      *offset = static_cast<size_t>(s.pointer_to_raw_data) + (rva - s.virtual_address);
      return true;
    }
  }
  return false;
}

std::string ReadExports(const std::vector<uint8_t>& f, const PeImage& img,
                        std::vector<PeExport>* exports) {
  exports->clear();
  if (img.directories.empty() || img.directories[0].virtual_address == 0) return "";
  size_t dir = 0;
  if (!RvaToOffset(img, img.directories[0].virtual_address, &dir))
    return "export directory outside the sections";
  uint32_t base = 0, nfunctions = 0, nnames = 0, functions_rva = 0, names_rva = 0, ordinals_rva = 0;
  if (!Get32(f, dir + 16, &base) || !Get32(f, dir + 20, &nfunctions) ||
      !Get32(f, dir + 24, &nnames) || !Get32(f, dir + 28, &functions_rva) ||
      !Get32(f, dir + 32, &names_rva) || !Get32(f, dir + 36, &ordinals_rva)) {
    return "truncated export directory";
  }
  if (nfunctions > 65536 || nnames > nfunctions) return "bad export counts";
  size_t functions = 0, names = 0, ordinals = 0;
  if (nfunctions > 0 && !RvaToOffset(img, functions_rva, &functions))
    return "bad export address table";
  if (nnames > 0 &&
      (!RvaToOffset(img, names_rva, &names) || !RvaToOffset(img, ordinals_rva, &ordinals))) {
    return "bad export name table";
  }
  for (uint32_t i = 0; i < nnames; ++i) {
    uint32_t name_rva = 0, rva = 0;
    uint16_t index = 0;
    size_t off = 0;
    PeExport e;
    if (!Get32(f, names + i * 4, &name_rva) || !Get16(f, ordinals + i * 2, &index)) {
      return "truncated export name table";
    }
    if (!RvaToOffset(img, name_rva, &off) || !ReadPeString(f, off, &e.name))
      return "bad export name";
    // The ordinal table holds indexes into the address table: with base 5, index 2 reads the third
    // address and gives ordinal 7.
    if (index >= nfunctions || !Get32(f, functions + index * 4u, &rva)) return "bad export ordinal";
    e.ordinal = base + index;
    e.rva = rva;
    exports->push_back(e);
  }
  return "";
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  // Binary mode keeps Windows from translating line ends, which would shift the file offsets.
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace qmb::pack
