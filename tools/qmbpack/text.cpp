// Text helpers of the tool.
#include "tools/qmbpack/text.h"

#include <cinttypes>
#include <cstdio>

#include "pack/appended_args.h"
#include "pack/setup_build.h"

namespace qmbpack {

std::basic_string<WCHAR> WidePath(const std::string& utf8) {
  std::u16string wide;
  if (!qmb::pack::Utf16FromUtf8(utf8, &wide)) wide.clear();
  return std::basic_string<WCHAR>(wide.begin(), wide.end());
}

std::string PrintableUtf8(const std::u16string& text) {
  std::u16string clean(text);
  for (size_t i = 0; i < clean.size(); ++i) {
    const char16_t c = clean[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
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
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value,
                units[unit]);
  return text;
}

bool ParseSize(const std::string& text, uint64_t* bytes) {
  size_t digits = 0;
  uint64_t number = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const unsigned digit = static_cast<unsigned>(text[digits] - '0');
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
  if (number > UINT64_MAX / scale) return false;
  *bytes = number * scale;
  return true;
}

}  // namespace qmbpack
