// Expanding response files: each read whole, within its bounds, then split into lines.
#include "tools/qmbpack/response_file.h"

#include "pack/input_file.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace {

// The arguments of the response file `path`.
int ReadResponseFile(const std::string& path, std::vector<std::string>* args) {
  qmb::pack::InputFile in;
  std::string problem = in.Open(path);
  if (!problem.empty()) return Fail(problem + " (a response file)");
  if (in.size() > kMaxResponseFile) {
    return Fail(Quote(path) + ": a response file of " + SizeText(in.size()) +
                ", more than the 16 MiB one may hold");
  }
  std::vector<uint8_t> bytes;
  if (!(problem = in.ReadAt(0, static_cast<size_t>(in.size()), &bytes)).empty())
    return Fail(problem);
  std::string text(bytes.begin(), bytes.end());
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (line.size() > kMaxResponseLine) {
      return Fail(Quote(path) + ": line " + std::to_string(number) + " is longer than " +
                  std::to_string(kMaxResponseLine) +
                  " bytes, the most a response file's line "
                  "may hold");
    }
    const size_t last = line.find_last_not_of(" \t\r");
    if (last == std::string::npos) continue;
    line.erase(last + 1);
    const size_t start = line.find_first_not_of(" \t");
    if (line[start] == '#') continue;
    line.erase(0, start);
    const size_t space = line.find(' ');
    if (line[0] == '-' && space != std::string::npos) {
      args->push_back(line.substr(0, space));
      args->push_back(line.substr(space + 1));
    } else {
      args->push_back(line);
    }
  }
  return kExitOk;
}

}  // namespace

int ExpandResponseFiles(const std::vector<std::string>& argv, std::vector<std::string>* args) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i == 0 || arg.size() < 2 || arg[0] != '@') {
      args->push_back(arg);
      continue;
    }
    if (int r = ReadResponseFile(arg.substr(1), args)) return r;
  }
  return kExitOk;
}

}  // namespace qmbpack
