// Locating and encoding the appended argument block.
#include "pack/appended_args.h"

#include <cstdio>

namespace qmb::pack {

const char* ArgsFormName(ArgsForm form) {
  switch (form) {
    case ArgsForm::kAnsi:
      return "ansi";
    case ArgsForm::kUtf8:
      return "utf8";
    case ArgsForm::kUtf16:
      return "utf16";
  }
  // Reached only when the value was cast from a number that names no enumerator.
  return "?";
}

// Rounding the offset down to a multiple of 65,536 makes the window 65,536 to 131,071 bytes long.
// For a file of 200,000 bytes, 134,464 rounds down to offset 131,072, which leaves 68,928 bytes.
// On false, neither output is written.
bool AppendedWindow(uint64_t file_size, uint64_t* offset, uint64_t* size) {
  if (file_size < 65536) return false;
  *offset = (file_size - 65536) & ~static_cast<uint64_t>(0xFFFF);
  *size = file_size - *offset;
  return true;
}

void LocateAppendedBlock(const uint8_t* b, size_t size, uint64_t window_offset,
                         AppendedBlock* block) {
  *block = AppendedBlock{};
  const size_t e = size;  // positions are indices into the window
  if (e >= 2 && b[e - 2] == 0x7C && b[e - 1] == 0x3E) {
    // `p` is the index of the text's first byte. Starting at the closing marker admits an empty
    // text, "<||>", and keeps the closing bar from also counting as part of an opening marker.
    // Stopping above 2 keeps `p - 2` at 1 or more.
    for (size_t p = e - 2; p > 2; --p) {
      if (b[p - 1] != 0x7C || b[p - 2] != 0x3C) continue;
      // The mark needs three more bytes before the marker. With `p > 5` the lowest index read is
      // 1; a mark that begins at index 0 goes unseen and the block counts as ANSI.
      const bool marked = p > 5 && b[p - 5] == 0xEF && b[p - 4] == 0xBB && b[p - 3] == 0xBF;
      block->present = true;
      block->form = marked ? ArgsForm::kUtf8 : ArgsForm::kAnsi;
      block->start = window_offset + (marked ? p - 5 : p - 2);
      block->text_offset = window_offset + p;
      block->text.assign(b + p, b + (e - 2));
      return;
    }
    return;  // the UTF-16 form is not tried once the 8-bit closing marker is there
  }
  if (e >= 4 && b[e - 4] == 0x7C && b[e - 3] == 0x00 && b[e - 2] == 0x3E && b[e - 1] == 0x00) {
    // Steps of two keep to whole UTF-16 units counted back from the file's end, so a marker at an
    // odd distance does not match.
    for (size_t q = e - 4; q > 4; q -= 2) {
      if (b[q - 2] != 0x7C || b[q - 1] != 0x00 || b[q - 4] != 0x3C || b[q - 3] != 0x00) continue;
      block->present = true;
      block->form = ArgsForm::kUtf16;
      block->start = window_offset + (q - 4);
      block->text_offset = window_offset + q;
      block->text.assign(b + q, b + (e - 4));
      return;
    }
  }
}

// Each lead byte sets how many bytes follow and the least value that length may encode: E2 82 AC
// gives 2, then 0x82, then 0x20AC. On failure `wide` keeps what was decoded so far.
bool Utf16FromUtf8(const std::string& text, std::u16string* wide) {
  wide->clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i];
    size_t extra = 0;
    uint32_t least = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, c &= 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, c &= 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, c &= 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // `least` refuses overlong forms: C0 80 decodes to 0, below 0x80.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction, giving the pair D83D DE00.
      wide->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide->push_back(static_cast<char16_t>(c));
    }
    i += extra + 1;
  }
  return true;
}

bool Utf8FromUtf16(const std::u16string& wide, std::string* text) {
  text->clear();
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return false;
      // `++i` consumes the low surrogate, so one met at the top of the loop has no partner.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00u);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      text->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      text->push_back(static_cast<char>(0xC0 | (c >> 6)));
      text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      text->push_back(static_cast<char>(0xE0 | (c >> 12)));
      text->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      text->push_back(static_cast<char>(0xF0 | (c >> 18)));
      text->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

std::string EncodeAppendedBlock(const std::u16string& text, ArgsForm form,
                                std::vector<uint8_t>* block) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 0) return "the text holds a NUL character, which ends it for the engine";
    // A final "<" is allowed: the bar behind it belongs to the closing marker, which
    // LocateAppendedBlock never takes as an opening one.
    if (text[i] == u'<' && i + 1 < text.size() && text[i + 1] == u'|') {
      return "the text holds the opening marker \"<|\" at character " + std::to_string(i + 1) +
             "; the launcher would take the text to start behind it";
    }
    if (form == ArgsForm::kAnsi && text[i] >= 0x80) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(text[i]));
      return std::string("character ") + std::to_string(i + 1) + " (" + hex +
             ") cannot be represented in ANSI form, which takes ASCII only (the ANSI code page of "
             "the machine that runs the setup is not known); use --form utf8 or utf16";
    }
  }
  std::vector<uint8_t> out;
  switch (form) {
    case ArgsForm::kAnsi:
    // ANSI can share the UTF-8 conversion because the check above left only ASCII, whose bytes are
    // the same in both.
    case ArgsForm::kUtf8: {
      std::string bytes;
      if (!Utf8FromUtf16(text, &bytes)) return "the text is not valid UTF-16 (a lone surrogate)";
      if (form == ArgsForm::kUtf8) out = {0xEF, 0xBB, 0xBF};
      out.push_back(0x3C);
      out.push_back(0x7C);
      out.insert(out.end(), bytes.begin(), bytes.end());
      out.push_back(0x7C);
      out.push_back(0x3E);
      break;
    }
    case ArgsForm::kUtf16:
      out = {0x3C, 0x00, 0x7C, 0x00};
      // Units are copied low byte first without a surrogate check, unlike the UTF-8 form.
      for (char16_t unit : text) {
        out.push_back(static_cast<uint8_t>(unit));
        out.push_back(static_cast<uint8_t>(unit >> 8));
      }
      out.insert(out.end(), {0x7C, 0x00, 0x3E, 0x00});
      break;
  }
  // The limit counts markers and mark too, so UTF-8 text may take 65,528 bytes.
  if (out.size() > kMaxAppendedBlock) {
    return "the block would be " + std::to_string(out.size()) + " bytes long; at most " +
           std::to_string(kMaxAppendedBlock) + " bytes fit the part of the file the launcher reads";
  }
  // `block` changes only here, so every error return leaves the caller's bytes as they were.
  block->swap(out);
  return "";
}

}  // namespace qmb::pack
