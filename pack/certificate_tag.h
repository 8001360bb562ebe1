// An appended argument block carried inside the certificate table of a signed setup executable:
// the block is the last bytes of the file and of the table, the last WIN_CERTIFICATE entry and the
// security directory's Size grown to cover it (zero padding before the block keeps the table a
// multiple of 8 bytes). The Authenticode hash leaves the certificate table out, so the signature
// stays valid; Windows systems with the optional strict padding check (EnableCertPaddingCheck)
// reject such files. Part of the packaging library (pack/).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pack/setup_image.h"

namespace qmb::pack {

// A change of a signed file for RewriteSetupFile: the headers with the new security directory
// Size, where the original bytes end, and the new tail (the last certificate entry, padding and
// the block).
struct CertificateTagEdit {
  std::vector<uint8_t> head;
  uint64_t keep_end = 0;
  std::vector<uint8_t> tail;
};

// Plans placing `block` (an encoded appended block; empty to remove one) at the end of the
// certificate table of the signed file `image`, replacing a block that an earlier call put there.
// With an empty block the table gets back its size as signed, and a file tagged and then cleared
// is the signed file byte for byte.
// Refused, with a sentence: a file that is not signed, or whose certificate table is damaged, does
// not end the file or starts inside its sections; a last entry that is not PKCS#7 signed data with
// a readable DER length; bytes behind the signature that are neither zero padding nor an argument
// block; a table that would exceed 32 bits.
std::string PlanCertificateTag(const SetupImage& image, const std::vector<uint8_t>& block,
                               CertificateTagEdit* edit);

}  // namespace qmb::pack
