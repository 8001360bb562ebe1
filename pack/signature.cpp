// The layout of a PE file's certificate table.
#include "pack/signature.h"

#include <cstdio>

#include "pack/le_bytes.h"

namespace qmb::pack {

// Locates a certificate table and splits it into entries. CertificateTableRange takes the
// directory's address as a file offset, not a virtual address; the caller loads that range and
// passes it to ParseCertificateTable, which leaves the entries read so far in the result when it
// reports a problem.
bool CertificateTableRange(const PeImage& image, uint64_t* offset, uint64_t* size) {
  if (image.directories.size() <= kSecurityDirectoryIndex) return false;
  const PeDataDirectory& d = image.directories[kSecurityDirectoryIndex];
  if (d.virtual_address == 0 || d.size == 0) return false;
  *offset = d.virtual_address;
  *size = d.size;
  return true;
}

std::string ParseCertificateTable(const std::vector<uint8_t>& t, CertificateTable* result) {
  result->entries.clear();
  size_t at = 0;
  while (at < t.size()) {
    if (t.size() - at < 8) return "the certificate table ends inside an entry header";
    CertificateEntry e;
    e.length = Le32(t, at);
    e.revision = Le16(t, at + 4);
    e.type = Le16(t, at + 6);
    // The minimum of 8 covers the header and also guarantees progress, since a length of 0 would
    // keep the loop at the same entry.
    if (e.length < 8 || e.length > t.size() - at) {
      return "certificate entry " + std::to_string(result->entries.size() + 1) + " has length " +
             std::to_string(e.length) + ", which does not fit the table";
    }
    result->entries.push_back(e);
    if (result->entries.size() > 64) return "the certificate table has more than 64 entries";
    // Rounds up to the next multiple of 8: a length of 13 gives (13 + 7) & ~7 = 16, so three
    // padding bytes are skipped.
    const size_t step = (static_cast<size_t>(e.length) + 7) & ~static_cast<size_t>(7);
    if (step > t.size() - at) {
      if (at + e.length == t.size()) break;  // a last entry without its padding
      return "the certificate table ends inside an entry's padding";
    }
    at += step;
  }
  if (result->entries.empty()) return "the certificate table is empty";
  return "";
}

std::string CertificateTypeName(uint16_t type) {
  if (type == kWinCertTypePkcsSignedData) return "PKCS#7 signed data";
  char text[24];
  std::snprintf(text, sizeof text, "type 0x%04X", type);
  return text;
}

}  // namespace qmb::pack
