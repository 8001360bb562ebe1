// Entries as JSON.
#include "tools/qmbpack/entry_json.h"

#include <cstdio>

#include "pack/file_facts.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace pack = qmb::pack;
namespace {

// Writes one walked entry as a JSON object, field by field, straight into the caller's JsonWriter.
// JsonEntry leads: it adds the optional manifest facts where they are given and hands both
// timestamps to a helper, which writes the digits first and then a "_utc" twin. That twin is null
// when IsoTime returns an empty text, as it does for 0.
void Time(JsonWriter& j, const std::string& key, uint64_t filetime) {
  j.FieldString(key, std::to_string(filetime));
  j.Key(key + "_utc");
  const std::string iso = IsoTime(filetime);
  if (iso.empty())
    j.Null();
  else
    j.String(iso);
}

}  // namespace

std::string IsoTime(uint64_t filetime) {
  if (filetime == 0) return "";
  std::string text = pack::FormatFileTime(filetime);  // "YYYY-MM-DD hh:mm:ss UTC"
  const size_t space = text.find(' ');
  if (space == std::string::npos || text.size() < 4) return text;
  // For "2024-03-05 10:20:30 UTC" the space at index 10 becomes T, the last four characters are
  // cut, and the Z makes "2024-03-05T10:20:30Z".
  text[space] = 'T';
  text.resize(text.size() - 4);
  return text + "Z";
}

void JsonEntry(JsonWriter& j, const WalkedEntry& e, const std::string* name,
               const std::array<uint8_t, 32>* sha256, bool manifest) {
  j.BeginObject();
  j.FieldString("id", IdText(e.id));
  if (manifest) j.FieldBool("manifest", true);
  if (name != nullptr) j.FieldString("name", *name);
  if (sha256 != nullptr) {
    std::string hex;
    char two[4];
    for (uint8_t b : *sha256) {
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    j.FieldString("sha256", hex);
  }
  j.FieldNumber("size", e.size);
  j.FieldNumber("attributes", e.attributes);
  Time(j, "creation_time", e.creation_time);
  Time(j, "last_write_time", e.last_write_time);
  j.FieldString("product_version", pack::FormatVersion(e.product_version));
  j.FieldString("file_version", pack::FormatVersion(e.file_version));
  j.EndObject();
}

}  // namespace qmbpack
