// Reading a bounded text file line by line, through the payload's own input file.
#include "tools/qmbpack/text_file.h"

#include <vector>

#include "pack/input_file.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {

std::string ReadTextLines(
    const std::string& path, const TextFileRules& rules,
    const std::function<std::string(size_t number, std::string& text)>& line) {
  qmb::pack::InputFile in;
  std::string problem = in.Open(path);
  if (!problem.empty()) return problem + " (" + rules.what + ")";
  const auto too_large = [&](uint64_t size) {
    const std::string bound = rules.max_bytes % (1u << 20) == 0
                                  ? std::to_string(rules.max_bytes >> 20) + " MiB"
                                  : SizeText(rules.max_bytes);
    return Quote(path) + ": " + rules.what + " of " + SizeText(size) + ", more than the " + bound +
           " one may hold";
  };
  if (in.size() > rules.max_bytes) return too_large(in.size());
  std::vector<uint8_t> block(64 * 1024);
  std::string text;
  uint64_t total = 0;
  size_t number = 1;
  bool first = true;
  const auto too_long = [&]() {
    return Quote(path) + ": line " + std::to_string(number) + " is longer than " +
           std::to_string(rules.max_line) + " bytes, the most a line of " + rules.what +
           " may hold";
  };
  const auto end_line = [&]() -> std::string {
    if (first && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    first = false;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.size() > rules.max_line) return too_long();
    std::string said = line(number++, text);
    text.clear();
    return said;
  };
  for (;;) {
    size_t got = 0;
    if (!(problem = in.Read(block.data(), block.size(), &got)).empty()) return problem;
    if (got == 0) break;
    // The file may grow while it is read: the bound holds for what is read.
    total += got;
    if (total > rules.max_bytes) return too_large(total);
    for (size_t i = 0; i < got; ++i) {
      const char c = static_cast<char>(block[i]);
      if (c == '\n') {
        if (!(problem = end_line()).empty()) return problem;
        continue;
      }
      // Room for a byte-order mark and the CR of a CR LF end.
      if (text.size() > rules.max_line + 4) return too_long();
      text.push_back(c);
    }
  }
  if (!text.empty()) return end_line();
  return "";
}

}  // namespace qmbpack
