// Text helpers of the tool.
#include "tools/qmbpack/text.h"

#include <cinttypes>
#include <cstdio>

#include "pack/appended_args.h"
#include "pack/entry_ids.h"
#include "pack/input_file.h"

namespace qmbpack {

// A path that cannot be converted gives an empty string, not a partly converted one.
std::basic_string<WCHAR> WidePath(const std::string& utf8) {
  std::u16string wide;
  if (!qmb::pack::Utf16FromUtf8(qmb::pack::SystemPath(utf8).u8string(), &wide)) wide.clear();
  return std::basic_string<WCHAR>(wide.begin(), wide.end());
}

std::string Utf8Text(const std::u16string& text) {
  std::u16string clean(text);
  for (size_t i = 0; i < clean.size(); ++i) {
    const char16_t c = clean[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    // A high surrogate followed by a low one is stepped over as a pair. Any other surrogate is
    // replaced in place, so the conversion below meets only well-formed UTF-16.
    if (high && i + 1 < clean.size() && clean[i + 1] >= 0xDC00 && clean[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      clean[i] = 0xFFFD;
    }
  }
  std::string out;
  qmb::pack::Utf8FromUtf16(clean, &out);
  return out;
}

// `at` must be below the size of `text`. When 0 is returned, `code_point` is left untouched.
size_t Utf8Sequence(const std::string& text, size_t at, uint32_t* code_point) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t length = 0;
  uint32_t value = 0, least = 0;
  // Leads 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF are continuation bytes,
  // so both fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // Subtracting from the size keeps the loop below inside the text when a sequence is cut off at
  // its end.
  if (text.size() - at < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(at + k) & 0x3F);
  }
  // The lead byte alone does not rule out every bad form: E0 80 AF decodes to 0x2F, below the
  // 0x800 that three bytes must reach, and F4 90 80 80 to 0x110000.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code_point = value;
  return length;
}

std::string TerminalText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char escape[8];
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    const size_t length = Utf8Sequence(text, i, &c);
    // Only one byte is consumed here, so decoding resumes at the very next byte and valid text
    // behind a stray byte is kept. Line feeds and tabs are escaped too, which keeps the result on
    // one line.
    if (length == 0 || c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += escape;
      ++i;
      continue;
    }
    // C1 controls are valid two-byte sequences, so they are escaped by code point and both bytes
    // are skipped.
    if (c >= 0x80 && c <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string PrintableUtf8(const std::u16string& text) { return TerminalText(Utf8Text(text)); }

std::string IdText(uint64_t id) { return qmb::pack::FormatEntryId(id); }

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

std::string SizeText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // The limit on `unit` keeps the index inside the table; larger sizes stay in TiB. 1536 bytes
  // become 1.5 and print as "1.50 KiB".
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text,
                value < 10    ? "%.2f %s"
                : value < 100 ? "%.1f %s"
                              : "%.0f %s",
                value, units[unit]);
  return text;
}

bool ParseSize(const std::string& text, uint64_t* bytes) {
  size_t digits = 0;
  uint64_t number = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const unsigned digit = static_cast<unsigned>(text[digits] - '0');
    // Tested before multiplying, so the number never wraps: with 1844674407370955161 read so far,
    // a 5 still fits and a 6 is refused.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  if (digits == 0) return false;
  const std::string unit = text.substr(digits);
  uint64_t scale = 1;
  if (unit.empty() || unit == "B") {
    scale = 1;
  } else if (unit == "K" || unit == "KiB") {
    scale = 1ull << 10;
  } else if (unit == "M" || unit == "MiB") {
    scale = 1ull << 20;
  } else if (unit == "G" || unit == "GiB") {
    scale = 1ull << 30;
  } else {
    return false;
  }
  // The same care for the unit: 17179869183G fits in 64 bits, 17179869184G would be exactly 2^64
  // and is refused.
  if (number > UINT64_MAX / scale) return false;
  *bytes = number * scale;
  return true;
}

}  // namespace qmbpack
