// GUID text in both directions and random GUIDs.
#include "pack/guid.h"

#include <cstdio>
#include <random>

namespace qmb::pack {
namespace {

// Gives -1 for a character that is not a digit, which ParseGuid turns into a message naming that
// character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ParseGuid(const std::string& text, Guid* guid) {
  std::string body = text;
  if (!body.empty() && body.front() == '{') {
    if (body.size() < 2 || body.back() != '}') return "a GUID that opens with { must close with }";
    body = body.substr(1, body.size() - 2);
  }
  const char* shape = "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
  // Checked before the loop, which then indexes body up to 35 freely. A closing brace without an
  // opening one is not stripped above, so it fails here with 37 characters.
  if (body.size() != 36) {
    return "a GUID has the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} (32 hexadecimal digits)";
  }
  uint8_t digits[16] = {};
  size_t n = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (shape[i] == '-') {
      if (body[i] != '-') return "a GUID has its hyphens after digits 8, 12, 16 and 20";
      continue;
    }
    const int d = HexDigit(body[i]);
    if (d < 0) return std::string("'") + body[i] + "' is not a hexadecimal digit";
    // Each byte takes two digits: for "4F" the first leaves 0x04, the second shifts it up and
    // gives 0x4F. n skips hyphens, so it ends at 32.
    digits[n / 2] = static_cast<uint8_t>(digits[n / 2] << 4 | d);
    ++n;
  }
  // The text reads Data1, Data2 and Data3 from their most significant byte down; the memory
  // layout stores them little-endian.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Text starting "00112233" is stored as 33 22 11 00. *guid is written here, after the whole text
  // has passed, so a refused text leaves it unchanged.
  for (int i = 0; i < 16; ++i) (*guid)[i] = digits[order[i]];
  return "";
}

std::string FormatGuid(const Guid& g) {
  char text[40];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return text;
}

Guid RandomGuid() {
  std::random_device random;
  Guid g{};
  for (int i = 0; i < 16; i += 4) {
    const uint32_t r = random();
    for (int k = 0; k < 4; ++k) g[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  // Data3 lies in g[6] and g[7], low byte first, so its high nibble is in g[7]; FormatGuid prints
  // that byte first in the third group.
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);  // version 4: the high nibble of Data3
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return g;
}

}  // namespace qmb::pack
