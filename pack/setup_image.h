// An existing setup executable (or any 32-bit PE file) as the inspecting and changing commands
// see it: its headers and the launcher's own sections in memory, where the two container
// sections, the certificate table and the appended argument block lie, the PE checksum computed
// piece by piece, and a rewrite that changes bytes in place or the file's tail while copying the
// rest. The containers themselves are never read into memory. Part of the packaging library
// (pack/).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pack/appended_args.h"
#include "pack/pe_image.h"
#include "pack/signature.h"

namespace qmb::pack {

struct SetupImage {
  std::string path;
  uint64_t file_size = 0;
  // The file's first bytes up to the end of the raw data of every section but `.qmbstub` and
  // `.qmbarch` (at least the headers), or to the end of the file when it is shorter.
  std::vector<uint8_t> head;
  PeImage pe;
  int engine_section = -1;    // index in pe.sections of the first section named `.qmbstub`, or -1
  int payload_section = -1;   // the same for `.qmbarch`
  uint64_t sections_end = 0;  // the end of the last raw data of all sections (at least the headers)
  CertificateTable certificate;
  std::string certificate_problem;  // why the table is unreadable; empty when it is fine or absent
  // The window at the file's end that the launcher scans for an appended block, and the block.
  uint64_t tail_offset = 0;
  std::vector<uint8_t> tail;  // empty for files shorter than 65,536 bytes
  AppendedBlock block;

  const PeSection* EngineSection() const {
    return engine_section < 0 ? nullptr : &pe.sections[engine_section];
  }
  const PeSection* PayloadSection() const {
    return payload_section < 0 ? nullptr : &pe.sections[payload_section];
  }
  bool IsSigned() const { return certificate.present; }
};

// Reads what SetupImage describes from the file `path` (UTF-8). Fails, with
// "\"path\": <what is wrong>", for a missing or unreadable file and for one that is not a 32-bit
// PE file; everything else (no container sections, a damaged certificate table, a short file) is
// left for the caller to judge.
std::string OpenSetupImage(const std::string& path, SetupImage* image);

// Reads `size` bytes at `offset` of `path`; fails when the file holds fewer.
std::string ReadFileRange(const std::string& path, uint64_t offset, size_t size,
                          std::vector<uint8_t>* bytes);

// The PE checksum of the whole file `path`, its CheckSum field at `checksum_offset` counted as
// zero, read in pieces of 1 MiB.
std::string ComputeFileChecksum(const std::string& path, uint64_t checksum_offset, uint32_t* sum);

// Writes a changed copy of the file of `image` to `output` (which may be the same path): `head`
// in place of the first head.size() bytes (at most the file's length), then the original bytes
// from there up to `keep_end`, then `tail`; the PE checksum is computed over the result and
// stored. Written through a temporary file beside `output` and renamed when complete.
std::string RewriteSetupFile(const SetupImage& image, const std::vector<uint8_t>& head,
                             uint64_t keep_end, const std::vector<uint8_t>& tail,
                             const std::string& output);

}  // namespace qmb::pack
