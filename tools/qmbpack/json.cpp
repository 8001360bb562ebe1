// The JSON writer.
#include "tools/qmbpack/json.h"

#include <cstdio>

namespace qmbpack {

void JsonWriter::Newline() {
  out_ << '\n';
  for (size_t i = 0; i < has_items_.size(); ++i) out_ << "  ";
}

void JsonWriter::BeforeValue() {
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

void JsonWriter::Quoted(const std::string& text) {
  out_ << '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out_ << "\\\""; break;
      case '\\': out_ << "\\\\"; break;
      case '\n': out_ << "\\n"; break;
      case '\r': out_ << "\\r"; break;
      case '\t': out_ << "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out_ << esc;
        } else {
          out_ << static_cast<char>(c);
        }
    }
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

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ << (value ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_ << "null";
}

}  // namespace qmbpack
