// The manifest a build puts first in the payload container: the package's names, sizes, times,
// attributes and SHA-256 digests, its texts and the program to run, laid out as
// docs/manifest-format.md describes. Part of the packaging library (pack/); plain values in,
// bytes out. The names are checked here by the payload library's own rules (payload/name.h), so
// that the build refuses what every reader would refuse.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pack/sha256.h"

namespace qmb::pack {

constexpr uint32_t kFolderAttributes = 0x10;  // FILE_ATTRIBUTE_DIRECTORY

struct ManifestFolder {
  std::string path;  // relative, UTF-8, '/' between the parts
  uint32_t attributes = kFolderAttributes;
  uint64_t last_write_time = 0;  // FILETIME
};

struct ManifestFile {
  uint64_t id = 0;  // the entry's id; file n is the n-th entry after the manifest
  uint64_t size = 0;
  uint32_t attributes = 0;
  uint64_t last_write_time = 0;  // FILETIME, as the entry header has it
  Sha256Digest sha256{};
  std::string path;  // relative, UTF-8, '/' between the parts
};

struct Manifest {
  std::array<uint8_t, 16> package_id{};  // the container header's PackageId
  // TEXT records; an empty text gives none.
  std::string product_name, product_version, install_dir;
  bool has_run = false;
  std::string run_program;  // relative to the install folder, '/' between the parts
  std::string run_arguments;
  bool run_no_wait = false;
  std::vector<ManifestFolder>
      folders;                      // every folder of a file's path, a parent before its children
  std::vector<ManifestFile> files;  // in container order
};

// Why `path` cannot be a payload name (PayloadCheckName's rule in words), or an empty string.
std::string NameProblem(const std::string& path);

// The name key of a valid payload name (payload/name.h), as UTF-16 units in a string.
std::u16string NameKey(const std::string& path);

// The folders that hold `path`, outermost first: "a", "a/b" for "a/b/c".
std::vector<std::string> ParentFolders(const std::string& path);

// Lays out `manifest` (docs/manifest-format.md) into `bytes`: the header, PACKAGE with the totals,
// the TEXT records, RUN, the FOLDER and FILE records, and END with the digest of everything before
// it. Checks what a reader checks before anything is laid out: every path and the run program by
// NameProblem, no two paths under one name key, every folder of a file's path before it, texts of
// at most 4096 bytes without NUL, the whole at most 64 MiB. Returns an empty string, else the
// problem, naming the path.
std::string WriteManifest(const Manifest& manifest, std::vector<uint8_t>* bytes);

}  // namespace qmb::pack
