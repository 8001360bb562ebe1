// Placing an appended argument block inside the certificate table: the last entry's signature is
// measured by its DER length, everything behind it is replaced by padding and the block.
#include "pack/certificate_tag.h"

#include <algorithm>

#include "pack/le_bytes.h"

namespace qmb::pack {
namespace {

uint64_t AlignUp8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

// The length of the DER element at `at` (tag, length and contents), or 0 when it is not one
// SEQUENCE whose length fits within `end`.
uint64_t DerSequenceLength(const std::vector<uint8_t>& b, size_t at, size_t end) {
  if (at + 2 > end || b[at] != 0x30) return 0;
  const uint8_t first = b[at + 1];
  uint64_t length = 0, header = 2;
  if (first < 0x80) {
    length = first;
  } else {
    const unsigned count = first & 0x7F;
    if (count == 0 || count > 4 || at + 2 + count > end) return 0;
    for (unsigned k = 0; k < count; ++k) length = (length << 8) | b[at + 2 + k];
    header += count;
  }
  if (length > end - at - header) return 0;
  return header + length;
}

}  // namespace

std::string PlanCertificateTag(const SetupImage& image, const std::vector<uint8_t>& block,
                               CertificateTagEdit* edit) {
  const CertificateTable& table = image.certificate;
  if (!table.present) return "is not signed";
  if (!image.certificate_problem.empty()) return image.certificate_problem;
  if (table.offset + table.size != image.file_size) {
    return "its certificate table does not end the file";
  }
  if (table.offset < image.sections_end) return "its certificate table starts inside its sections";
  std::vector<uint8_t> bytes;
  std::string problem =
      ReadFileRange(image.path, table.offset, static_cast<size_t>(table.size), &bytes);
  if (!problem.empty()) return problem;

  // The last entry and where its signature ends.
  size_t last = 0;
  for (size_t at = 0; at < bytes.size(); at = static_cast<size_t>(AlignUp8(at + Le32(bytes, at)))) {
    last = at;
  }
  const uint32_t old_length = Le32(bytes, last);
  if (Le16(bytes, last + 6) != kWinCertTypePkcsSignedData) {
    return "its last certificate entry is not PKCS#7 signed data";
  }
  const uint64_t der = DerSequenceLength(bytes, last + 8, last + old_length);
  if (der == 0) return "its signature's DER length cannot be read";
  const uint64_t signed_end = AlignUp8(last + 8 + der);  // the table as signed
  if (signed_end > bytes.size()) return "its signature's padding is cut short";

  // Behind the signature: zero padding, then possibly a block that an earlier tag placed.
  uint64_t rest_end = bytes.size();
  if (image.block.present && image.block.start >= table.offset + signed_end) {
    rest_end = image.block.start - table.offset;
  }
  for (uint64_t k = signed_end; k < rest_end; ++k) {
    if (bytes[static_cast<size_t>(k)] != 0) {
      return std::to_string(bytes.size() - signed_end) +
             " bytes behind the signature in its certificate table are not an argument block";
    }
  }

  const uint64_t padding = (8 - (signed_end + block.size()) % 8) % 8;
  const uint64_t new_size = signed_end + padding + block.size();
  // The last entry keeps whatever it had beyond the table's end as signed (normally nothing).
  const int64_t change = static_cast<int64_t>(new_size) - static_cast<int64_t>(bytes.size());
  const int64_t new_length = static_cast<int64_t>(old_length) + change;
  if (new_length < static_cast<int64_t>(8 + der) ||
      last + static_cast<uint64_t>(new_length) > new_size) {
    return "its last certificate entry's length does not match its signature";
  }
  if (table.offset + new_size > 0xFFFFFFFFull || new_size > 0xFFFFFFFFull) {
    return "its certificate table would exceed 4 GiB";
  }

  edit->head = image.head;
  const size_t directory = image.pe.optional_offset + 96 + kSecurityDirectoryIndex * 8;
  if (directory + 8 > edit->head.size()) return "its headers are cut short";
  Put32(&edit->head, directory + 4, static_cast<uint32_t>(new_size));
  edit->keep_end = table.offset + last;
  edit->tail.assign(bytes.begin() + static_cast<std::ptrdiff_t>(last),
                    bytes.begin() + static_cast<std::ptrdiff_t>(signed_end));
  Put32(&edit->tail, 0, static_cast<uint32_t>(new_length));
  edit->tail.resize(edit->tail.size() + static_cast<size_t>(padding), 0);
  edit->tail.insert(edit->tail.end(), block.begin(), block.end());
  return "";
}

}  // namespace qmb::pack
