// What a packed file's entry header records about it: size, creation and last-write time, and the
// product and file versions of its version resource when it is a PE file that has one. Part of
// the packaging library (pack/); reads the file's headers and its resource section only, never a
// large file whole.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pack/input_file.h"

namespace qmb::pack {

struct FileFacts {
  uint64_t size = 0;
  uint64_t creation_time = 0;    // FILETIME; the last-write time where the file system keeps none
  uint64_t last_write_time = 0;  // FILETIME
  bool has_version = false;      // a VS_FIXEDFILEINFO was found
  uint64_t product_version = 0;  // (dwProductVersionMS << 32) | dwProductVersionLS, 0 if none
  uint64_t file_version = 0;     // (dwFileVersionMS << 32) | dwFileVersionLS, 0 if none
  FileIdentity identity;         // so that an output can be told from the inputs
};

// Reads the facts of the regular file `path` (UTF-8), as InputFile opens it. A file that is not a
// PE file, or one without a readable version resource, has versions 0. Returns an empty string on
// success, else "\"path\": <what is wrong>" (no such file, not a regular file, cannot be read).
std::string ReadFileFacts(const std::string& path, FileFacts* facts);

// "a.b.c.d" for a version as the entry header holds it.
std::string FormatVersion(uint64_t version);

// A FILETIME as "YYYY-MM-DD hh:mm:ss UTC" (whole seconds; "-" for 0).
std::string FormatFileTime(uint64_t filetime);

}  // namespace qmb::pack
