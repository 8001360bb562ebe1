// Expanding response files: each read line by line within its bounds (text_file.h).
#include "tools/qmbpack/response_file.h"

#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/text_file.h"

namespace qmbpack {
namespace {

// The arguments of the response file `path`.
int ReadResponseFile(const std::string& path, std::vector<std::string>* args) {
  const TextFileRules rules = {"a response file", kMaxResponseFile, kMaxResponseLine};
  const std::string problem =
      ReadTextLines(path, rules, [args](size_t, std::string& line) -> std::string {
        // The end is trimmed first, so a blank line or a lone CR leaves nothing and is skipped.
        // Past this check the line has a character that is no blank, so the search for its start
        // cannot fail.
        const size_t last = line.find_last_not_of(" \t\r");
        if (last == std::string::npos) return "";
        line.erase(last + 1);
        const size_t start = line.find_first_not_of(" \t");
        if (line[start] == '#') return "";
        line.erase(0, start);
        // Only the first space splits, and only behind a '-': "--name a b" gives "--name" and "a
        // b", while "a b" stays one argument. A tab does not split.
        const size_t space = line.find(' ');
        if (line[0] == '-' && space != std::string::npos) {
          args->push_back(line.substr(0, space));
          args->push_back(line.substr(space + 1));
        } else {
          args->push_back(line);
        }
        return "";
      });
  return problem.empty() ? kExitOk : Fail(problem);
}

}  // namespace

int ExpandResponseFiles(const std::vector<std::string>& argv, std::vector<std::string>* args,
                        std::vector<std::string>* files) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "@" is passed on as an ordinary argument.
    if (i == 0 || arg.size() < 2 || arg[0] != '@') {
      args->push_back(arg);
      continue;
    }
    if (int r = ReadResponseFile(arg.substr(1), args)) return r;
    // A path is listed only once its file was read whole; after a failure `args` may already hold
    // that file's earlier lines.
    files->push_back(arg.substr(1));
  }
  return kExitOk;
}

}  // namespace qmbpack
