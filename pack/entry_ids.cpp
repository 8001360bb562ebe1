// Entry ids, attributes and order.
#include "pack/entry_ids.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "pack/hash64.h"

namespace qmb::pack {

// The upper 48 bits must all be set; the low 16 bits are free and carry the number, as in
// 0xFFFFFFFFFFFF0005.
bool IsFixedPatternId(uint64_t id) {
  return (id >> 32) == 0xFFFFFFFFu && (id & 0xFFFF0000u) == 0xFFFF0000u;
}

// Bits above the low 16 are dropped, so 0x10002 would give the same id as 2. ParseEntryId checks
// the range before it calls this.
uint64_t FixedPatternId(uint32_t number) { return 0xFFFFFFFFFFFF0000ull | (number & 0xFFFFu); }

uint32_t PayloadEntryAttributes(uint64_t id) {
  return IsFixedPatternId(id) ? kFixedEntryAttributes : 0;
}

// The id depends on the exact bytes of the path, so another case or separator gives another id.
// The salt grows only when the result is zero or a fixed-pattern id. Two paths with equal ids are
// not detected here; CheckEntries refuses them within one container.
uint64_t FolderEntryId(const std::string& relative_path) {
  const uint64_t hash = FnvAdd(kFnvOffset, relative_path.data(), relative_path.size());
  for (uint64_t salt = 0;; ++salt) {
    const uint64_t id = Mix64(hash + salt * kGoldenGamma);
    if (id != 0 && !IsFixedPatternId(id)) return id;
  }
}

std::string ParseEntryId(const std::string& text, uint64_t* id) {
  const std::string usage =
      "give 1 to 16 hexadecimal digits (optionally after 0x) or fixed:N with N below 0x10000";
  if (text.compare(0, 6, "fixed:") == 0) {
    const std::string number = text.substr(6);
    // A bare "0x" does not count as hexadecimal and then fails as decimal because of its x.
    const bool hex =
        number.size() > 2 && (number.compare(0, 2, "0x") == 0 || number.compare(0, 2, "0X") == 0);
    const std::string digits = hex ? number.substr(2) : number;
    // Five digits are enough for 65535 and cannot overflow stoul; values such as 65536 are caught
    // after the conversion.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
            std::string::npos) {
      return "bad entry id \"" + text + "\": " + usage;
    }
    const unsigned long n = std::stoul(digits, nullptr, hex ? 16 : 10);
    if (n > 0xFFFF) return "bad entry id \"" + text + "\": " + usage;
    *id = FixedPatternId(static_cast<uint32_t>(n));
    return "";
  }
  const bool prefixed = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0;
  const std::string digits = prefixed ? text.substr(2) : text;
  // The digits are checked first because stoull throws on text without digits and accepts signs
  // and leading spaces. Sixteen hexadecimal digits always fit 64 bits.
  if (digits.empty() || digits.size() > 16 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return "bad entry id \"" + text + "\": " + usage;
  }
  *id = std::stoull(digits, nullptr, 16);
  return "";
}

// Zero-padded and without 0x, a form that ParseEntryId reads back to the same id.
std::string FormatEntryId(uint64_t id) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIX64, id);
  return text;
}

// Fixed-pattern entries move to the front, and both groups keep their order: A, fixed 2, B, fixed
// 1 becomes fixed 2, fixed 1, A, B.
void OrderPayload(std::vector<ContainerEntry>* entries) {
  std::stable_partition(entries->begin(), entries->end(),
                        [](const ContainerEntry& e) { return IsFixedPatternId(e.id); });
}

// Leaves check_sha256 off, so a caller that wants the digest enforced must set it and the digest.
ContainerEntry EntryFromFile(uint64_t id, const std::string& path, uint32_t attributes,
                             const FileFacts& facts) {
  ContainerEntry entry;
  entry.id = id;
  entry.data = EntryData::File(path);
  entry.creation_time = facts.creation_time;
  entry.last_write_time = facts.last_write_time;
  entry.attributes = attributes;
  entry.product_version = facts.product_version;
  entry.file_version = facts.file_version;
  return entry;
}

}  // namespace qmb::pack
