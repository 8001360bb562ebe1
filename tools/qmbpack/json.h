// A small JSON writer for `qmbpack info --json`: objects, arrays, strings (escaped as RFC 8259
// asks), numbers and booleans, indented by two spaces. Part of the qmbpack tool (tools/qmbpack/).
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qmbpack {

class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The key of the next value inside an object.
  void Key(const std::string& key);
  void String(const std::string& text);  // UTF-8
  void Number(uint64_t value);
  // A number with three decimals, given in thousandths: 1234 is written 1.234.
  void Decimal(uint64_t thousandths);
  void Bool(bool value);
  void Null();
  // A key and its value in one call.
  void FieldString(const std::string& key, const std::string& text) {
    Key(key);
    String(text);
  }
  void FieldNumber(const std::string& key, uint64_t value) {
    Key(key);
    Number(value);
  }
  void FieldBool(const std::string& key, bool value) {
    Key(key);
    Bool(value);
  }
  // "problem": null when `problem` is empty, else its text.
  void FieldProblem(const std::string& problem) {
    Key("problem");
    if (problem.empty())
      Null();
    else
      String(problem);
  }
  // FieldProblem, then the end of the object.
  void EndObjectWithProblem(const std::string& problem) {
    FieldProblem(problem);
    EndObject();
  }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void Newline();
  void Quoted(const std::string& text);

  std::ostream& out_;
  std::vector<bool> has_items_;  // one per open container
  bool after_key_ = false;
};

}  // namespace qmbpack
