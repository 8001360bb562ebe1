// The JSON writer.
#include "tools/qmbpack/json.h"

#include <cstdio>

#include "tools/qmbpack/text.h"

namespace qmbpack {

// Writes JSON to the stream as the calls come in and keeps no document in memory. Its state is a
// stack with one flag per open container, telling whether it holds an item yet, and a flag set
// between a key and its value. BeforeValue turns that state into commas and line breaks, so
// callers must balance begins with ends and follow a key with one value.
void JsonWriter::Newline() {
  out_ << '\n';
  for (size_t i = 0; i < has_items_.size(); ++i) out_ << "  ";
}

void JsonWriter::BeforeValue() {
  // Key has already written the comma and marked the item, so the value stays on the key's line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ << ',';
    has_items_.back() = true;
    Newline();
  }
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_ << bracket;
  has_items_.push_back(false);
}

void JsonWriter::Close(char bracket) {
  const bool items = has_items_.back();
  // Popping first indents the closing bracket one level less than the items; an empty container
  // closes on the same line, as {} or [].
  has_items_.pop_back();
  if (items) Newline();
  out_ << bracket;
  if (has_items_.empty()) out_ << '\n';
}

void JsonWriter::Key(const std::string& key) {
  if (has_items_.back()) out_ << ',';
  has_items_.back() = true;
  Newline();
  Quoted(key);
  out_ << ": ";
  after_key_ = true;
}

// Valid UTF-8 is copied, except that control characters (C0, DEL, C1) are escaped; a byte that
// is not part of valid UTF-8 becomes U+FFFD, so the output is always valid UTF-8 JSON.
void JsonWriter::Quoted(const std::string& text) {
  out_ << '"';
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    const size_t length = Utf8Sequence(text, i, &c);
    if (length == 0) {
      out_ << "\xEF\xBF\xBD";  // U+FFFD
      // One byte is skipped, so a valid sequence right after a bad byte is still copied.
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out_ << "\\\"";
        break;
      case '\\':
        out_ << "\\\\";
        break;
      case '\n':
        out_ << "\\n";
        break;
      case '\r':
        out_ << "\\r";
        break;
      case '\t':
        out_ << "\\t";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
          out_ << esc;
        } else {
          out_.write(text.data() + i, static_cast<std::streamsize>(length));
        }
    }
    i += length;
  }
  out_ << '"';
}

void JsonWriter::String(const std::string& text) {
  BeforeValue();
  Quoted(text);
}

void JsonWriter::Number(uint64_t value) {
  BeforeValue();
  out_ << value;
}

void JsonWriter::Decimal(uint64_t thousandths) {
  BeforeValue();
  char text[32];
  // The padding keeps the scale: 1005 gives 1 and 005, written 1.005.
  std::snprintf(text, sizeof text, "%llu.%03u", static_cast<unsigned long long>(thousandths / 1000),
                static_cast<unsigned>(thousandths % 1000));
  out_ << text;
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ << (value ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_ << "null";
}

}  // namespace qmbpack
