// Setup files for the payload library's tests, in both builds: a tree of folders and files, its
// manifest (support/manifest_bytes.h) as the first entry of a payload container made by the
// container writer, and the container behind the least PE header that has a `.qmbarch` section
// (the library reads nothing else of the image). A test may change the manifest's records, the
// entries or the finished bytes to show one fault.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "container/format.h"
#include "pack/container_writer.h"
#include "support/manifest_bytes.h"
#include "support/pack_in_memory.h"

namespace qmbtest {

struct TreeFolder {
  std::string path;  // UTF-8, `/`
  uint32_t attributes = FILE_ATTRIBUTE_DIRECTORY;
  uint64_t last_write = 0x01D8000000000000ull;
};

struct TreeFile {
  std::string path;
  std::vector<uint8_t> data;
  uint32_t attributes = FILE_ATTRIBUTE_ARCHIVE;
  uint64_t last_write = 0x01D9123456789000ull;
  uint64_t id = 0;  // 0: 0x1000 + its index
};

struct Tree {
  std::vector<TreeFolder> folders;
  std::vector<TreeFile> files;
  std::string product_name, product_version, install_dir;
  bool has_run = false;
  uint32_t run_flags = 0;
  std::string run_program, run_arguments;
};

struct SetupOptions {
  bool with_manifest = true;
  std::array<uint8_t, 16> package_id{
      {0x10, 0x32, 0x54, 0x76, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  uint32_t dictionary_size = 1u << 20;
  // Applied to the manifest's records before they are laid out, and to the container's entries
  // (the manifest first) before they are compressed.
  std::function<void(std::vector<ManifestRecord>*)> change_records;
  std::function<void(std::vector<qmb::pack::ContainerEntry>*)> change_entries;
};

inline uint64_t FileId(const Tree& tree, size_t i) {
  return tree.files[i].id ? tree.files[i].id : 0x1000 + i;
}

inline std::vector<uint8_t> ManifestOf(const Tree& tree, const SetupOptions& options) {
  uint64_t data = 0;
  for (const TreeFile& f : tree.files) data += f.data.size();
  std::vector<ManifestRecord> records;
  records.push_back(PackageRecord(options.package_id.data(),
                                  static_cast<uint32_t>(tree.files.size()),
                                  static_cast<uint32_t>(tree.folders.size()), data));
  if (!tree.product_name.empty())
    records.push_back(TextRecord(MANIFEST_TEXT_PRODUCT_NAME, tree.product_name));
  if (!tree.product_version.empty())
    records.push_back(TextRecord(MANIFEST_TEXT_PRODUCT_VERSION, tree.product_version));
  if (!tree.install_dir.empty())
    records.push_back(TextRecord(MANIFEST_TEXT_INSTALL_DIR, tree.install_dir));
  if (tree.has_run)
    records.push_back(RunRecord(tree.run_flags, tree.run_program, tree.run_arguments));
  for (const TreeFolder& f : tree.folders)
    records.push_back(FolderRecord(f.path, f.attributes, f.last_write));
  for (size_t i = 0; i < tree.files.size(); ++i) {
    const TreeFile& f = tree.files[i];
    records.push_back(FileRecord(FileId(tree, i), f.data, f.path, f.attributes, f.last_write));
  }
  records.push_back(EndRecord());
  if (options.change_records) options.change_records(&records);
  return LayOut(records);
}

// The payload container of `tree`; empty when the writer refused (the reason in *error).
inline std::vector<uint8_t> PayloadContainer(const Tree& tree, const SetupOptions& options = {},
                                             std::string* error = nullptr) {
  std::vector<qmb::pack::ContainerEntry> entries;
  if (options.with_manifest) {
    qmb::pack::ContainerEntry manifest;
    manifest.id = MANIFEST_ENTRY_ID;
    manifest.data = qmb::pack::EntryData::Bytes(ManifestOf(tree, options));
    entries.push_back(std::move(manifest));
  }
  for (size_t i = 0; i < tree.files.size(); ++i) {
    qmb::pack::ContainerEntry entry;
    entry.id = FileId(tree, i);
    entry.data = qmb::pack::EntryData::Bytes(tree.files[i].data);
    entry.last_write_time = tree.files[i].last_write;
    entry.attributes = tree.files[i].attributes;
    entries.push_back(std::move(entry));
  }
  if (options.change_entries) options.change_entries(&entries);
  qmb::pack::ContainerOptions container_options;
  container_options.package_id = options.package_id;
  container_options.dictionary_size = options.dictionary_size;
  container_options.preset = 1;
  std::vector<uint8_t> container;
  const std::string failure = BuildContainer(entries, container_options, &container);
  if (error != nullptr) *error = failure;
  if (!failure.empty()) container.clear();
  return container;
}

constexpr size_t kSetupHeaderSize = 0x200;  // where the container starts in a SetupFile

// The least PE header with one section, `.qmbarch`, whose raw data (the container) starts at
// kSetupHeaderSize.
inline std::vector<uint8_t> SetupFile(const std::vector<uint8_t>& container) {
  std::vector<uint8_t> file(kSetupHeaderSize, 0);
  file[0] = 'M';
  file[1] = 'Z';
  WriteLe32(file.data() + 0x3C, 0x40);
  const uint8_t pe[] = {'P', 'E', 0, 0, 0x4C, 0x01, 1, 0};  // i386, one section
  std::copy(pe, pe + sizeof pe, file.begin() + 0x40);
  // SizeOfOptionalHeader (0x54) stays 0: the section table follows the file header at 0x58.
  std::copy(ARCH_SECTION_NAME, ARCH_SECTION_NAME + SECTION_NAME_SIZE, file.begin() + 0x58);
  WriteLe32(file.data() + 0x58 + 16, static_cast<uint32_t>(container.size()));  // SizeOfRawData
  WriteLe32(file.data() + 0x58 + 20, static_cast<uint32_t>(kSetupHeaderSize));  // PointerToRawData
  file.insert(file.end(), container.begin(), container.end());
  return file;
}

}  // namespace qmbtest
