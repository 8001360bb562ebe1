// The files of a payload folder: every regular file below it (links to files included, under the
// link's own name), in the order of their paths below the folder, with what --exclude and
// --exclude-from leave out. Part of the qmbpack tool (tools/qmbpack/); `build` plans its payload
// from it.
//
// Patterns, as --exclude takes them: a pattern without '/' matches a file or folder name at any
// depth (*.pdb, .git); one with '/' the whole path below the folder (docs/*.tmp); a leading '/'
// anchors a pattern at the folder's root (/build), a leading "./" is ignored, and a pattern ending
// in '/' matches folders only (cache/). '*', '?' and "[...]" never match '/'; "**" matches any
// depth ("**/*.tmp", "docs/**", "a/**/b" for a/b, a/x/b, a/x/y/b); an excluded folder is not
// entered. On Windows letters match in either case and '\' separates folders as '/' does;
// elsewhere '\' takes the next character as it is.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace qmbpack {

class ExcludeRules {
 public:
  // Adds a pattern as given on the command line (`origin` names it in messages: the option and
  // the pattern, or the file and line it came from).
  void Add(const std::string& pattern, const std::string& origin);
  // Adds every pattern of the file `path`: one a line, blank lines and lines starting with '#'
  // skipped, line ends of either system. Returns an empty string, else the problem with the file.
  std::string AddFile(const std::string& path);

  // Whether the entry at `relative` (below the folder, '/' between the parts), whose last part is
  // `name`, is left out; the rules that match are noted.
  bool Excludes(const std::string& relative, const std::string& name, bool folder);
  // The origins of the rules that matched nothing.
  std::vector<std::string> Unused() const;

  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string pattern;  // as matched: "./" and a leading '/' taken off, separators as '/'
    std::string origin;
    bool whole_path = false;  // matched against the path below the folder, else the name
    bool folders_only = false;
    bool used = false;
  };
  std::vector<Rule> rules_;
};

// Whether `text` matches `pattern` by the rules above ('/' never matched by '*', '?' or "[...]";
// "**" crossing folders); `fold` matches letters in either case.
bool MatchPattern(const std::string& pattern, const std::string& text, bool fold);

struct FolderFile {
  std::string relative;  // below the folder, '/' between the parts, as the names are written
  std::string path;      // the folder as given, then the relative path
};

// Every regular file below `folder` (links to regular files included, under the link's name;
// folders reached through links are not entered), sorted by `relative`. Entries that are neither
// are skipped with one warning line each (a link to a folder, a dangling link, a link loop, a
// socket, a FIFO, a device). Returns kExitOk, or kExitInput after one line naming the folder that
// cannot be read. When `folders` is not null it receives every folder entered below `folder`
// (empty ones too, excluded ones not), each after the folder that holds it.
int WalkFolder(const std::string& folder, ExcludeRules* excludes, std::vector<FolderFile>* files,
               std::vector<FolderFile>* folders = nullptr);

}  // namespace qmbpack
