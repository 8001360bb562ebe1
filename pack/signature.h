// The certificate table of a signed PE file (the security data directory, whose address is a file
// offset): where it lies and what its WIN_CERTIFICATE entries say. Only the layout is checked; no
// signature is verified. Part of the packaging library (pack/).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pack/pe_image.h"

namespace qmb::pack {

constexpr size_t kSecurityDirectoryIndex = 4;
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

struct CertificateEntry {
  uint32_t length = 0;    // dwLength: the entry's bytes, header included
  uint16_t revision = 0;  // wRevision
  uint16_t type = 0;      // wCertificateType
};

struct CertificateTable {
  bool present = false;  // the security directory names a table
  uint64_t offset = 0;   // file offset
  uint64_t size = 0;
  std::vector<CertificateEntry> entries;
};

// Where the security directory of `image` puts the table; false when the file is not signed.
bool CertificateTableRange(const PeImage& image, uint64_t* offset, uint64_t* size);

// Reads the entries of the table whose bytes are `table` (the range CertificateTableRange gave).
// Returns an empty string when the entries fill the table exactly, each 8-byte aligned, else
// what is wrong.
std::string ParseCertificateTable(const std::vector<uint8_t>& table, CertificateTable* result);

// "PKCS#7 signed data" or "type 0x...".
std::string CertificateTypeName(uint16_t type);

}  // namespace qmb::pack
