// Writing and reading the id map.
#include "tools/qmbpack/id_map.h"

#include "pack/entry_ids.h"
#include "tools/qmbpack/text_file.h"

namespace qmbpack {
namespace {

// Converts between entry names and the one-line form of the id map. Writing goes through
// IdMapLine, which escapes the name; ReadIdMap does the reverse, checking each line's id, undoing
// the escapes and storing the pair. A line that breaks a rule yields a message with its path and
// number, and the pairs stored before it stay in the caller's map.
std::string LineProblem(const std::string& path, size_t line, const std::string& what) {
  return "\"" + path + "\": line " + std::to_string(line) + ": " + what;
}

bool Unescape(const std::string& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      name->push_back(text[i]);
      continue;
    }
    // Steps to the character after the backslash; a backslash at the end of the text has none and
    // is refused. The name may by then be partly filled.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 't':
        name->push_back('\t');
        break;
      case 'n':
        name->push_back('\n');
        break;
      case 'r':
        name->push_back('\r');
        break;
      case '\\':
        name->push_back('\\');
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string EscapeIdMapName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      // Backslash is escaped too, or a name holding a backslash followed by t would read back as a
      // tab.
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string IdMapLine(uint64_t id, const std::string& name) {
  return qmb::pack::FormatEntryId(id) + "\t" + EscapeIdMapName(name);
}

std::string ReadIdMap(const std::string& path, std::map<uint64_t, std::string>* names) {
  names->clear();
  std::string name;
  const TextFileRules rules = {"an id map", kMaxIdMapFile, kMaxIdMapLine};
  return ReadTextLines(path, rules, [&](size_t number, std::string& line) -> std::string {
    // A carriage return of a name is written \r: one at the line's end was its CR LF end.
    if (line.empty()) return "";
    // Only the first tab separates; a later raw tab passes through Unescape as part of the name.
    const size_t tab = line.find('\t');
    if (tab == std::string::npos)
      return LineProblem(path, number, "no tab between the id and the name");
    uint64_t id = 0;
    const std::string id_text = line.substr(0, tab);
    // Length and digits are checked before parsing, so a short or prefixed id is refused whatever
    // ParseEntryId accepts.
    const bool hex = id_text.size() == 16 &&
                     id_text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex || !qmb::pack::ParseEntryId(id_text, &id).empty()) {
      return LineProblem(path, number,
                         "\"" + id_text + "\" is not an entry id of 16 hexadecimal digits");
    }
    if (line.find('\0', tab) != std::string::npos)
      return LineProblem(path, number, "the name holds a NUL character");
    if (!Unescape(line.substr(tab + 1), &name)) {
      return LineProblem(path, number, "a backslash that is not one of \\t \\n \\r \\\\");
    }
    if (!names->emplace(id, name).second)
      return LineProblem(path, number, "the id " + id_text + " is given twice");
    return "";
  });
}

}  // namespace qmbpack
