// Reading a 32-bit PE file held in memory: headers, section table, data directories and the export
// table. Part of the packaging library (pack/); every offset is checked against
// the end of the bytes, so damaged files give an error text, never a read out of bounds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qmb::pack {

constexpr size_t kSectionHeaderSize = 40;  // one entry of the section table

struct PeSection {
  std::string name;  // up to 8 bytes, without padding NULs
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t size_of_raw_data = 0;
  uint32_t pointer_to_raw_data = 0;
  uint32_t characteristics = 0;
  size_t header_offset = 0;  // file offset of this section's 40-byte header
};

struct PeDataDirectory {
  uint32_t virtual_address = 0;
  uint32_t size = 0;
};

struct PeImage {
  size_t pe_offset = 0;        // e_lfanew: the "PE\0\0" signature
  size_t optional_offset = 0;  // start of the optional header
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t magic = 0;  // 0x10B for PE32
  uint16_t subsystem = 0;
  uint16_t major_subsystem_version = 0;
  uint16_t minor_subsystem_version = 0;
  uint16_t dll_characteristics = 0;
  uint32_t file_alignment = 0;
  uint32_t section_alignment = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t size_of_initialized_data = 0;
  uint32_t checksum = 0;
  size_t checksum_offset = 0;  // file offset of the CheckSum field
  uint32_t address_of_entry_point = 0;
  std::vector<PeDataDirectory> directories;
  std::vector<PeSection> sections;
  size_t section_table_offset = 0;
};

// Parses the headers and the section table. Returns an empty string on success, else what is
// wrong ("not a PE file", "not a 32-bit PE file", ...).
std::string ParsePe(const std::vector<uint8_t>& file, PeImage* image);

// Maps a relative virtual address to a file offset through the section table; false if no
// section's raw data holds it.
bool RvaToOffset(const PeImage& image, uint32_t rva, size_t* offset);

// The NUL-terminated string at file offset `offset` (at most 4096 bytes before the NUL); false
// when it does not end inside the file or is longer.
bool ReadPeString(const std::vector<uint8_t>& file, size_t offset, std::string* text);

struct PeExport {
  std::string name;
  uint32_t ordinal = 0;  // biased by the directory's ordinal base
  uint32_t rva = 0;      // address of the function (or of a forwarder string)
};

// Reads the names of the export directory in the order of its name table (exports by ordinal
// only are not listed). Returns an empty string on success, also for a file without exports.
std::string ReadExports(const std::vector<uint8_t>& file, const PeImage& image,
                        std::vector<PeExport>* exports);

// Reads a whole file; false if it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes);

}  // namespace qmb::pack
