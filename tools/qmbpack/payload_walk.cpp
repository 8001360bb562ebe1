// The payload folder's walk and the exclusion patterns: a matcher of its own over code points, the
// same on both systems, so that a pattern means the same to qmbpack and qmbpack.exe.
#include "tools/qmbpack/payload_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "pack/input_file.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace {

#ifdef _WIN32
// Lists a payload folder's files and decides which of them the exclusion patterns leave out.
// ExcludeRules::Add reduces each pattern to a plain form with flags, and Walk asks Excludes about
// every entry it lists before it looks at the entry's kind or goes deeper. Excludes hands the name
// or the whole relative path to MatchPattern, which decodes both sides to code points and runs
// Matcher. Rules must be added before WalkFolder runs, and Unused means something only after it,
// because the walk is what marks rules as used. This constant turns on case folding, makes '\' a
// separator and takes away its role as an escape.
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

// Code points of UTF-8 text; a byte that is not part of valid UTF-8 stands for itself as
// 0xDC00 + byte, so that it matches only itself.
std::u32string CodePoints(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    const size_t n = Utf8Sequence(text, i, &c);
    if (n == 0) {
      // Decoded UTF-8 never yields a surrogate, so these values cannot collide with a real
      // character: a stray byte 0xFF becomes 0xDCFF. Moving on by one byte lets decoding resume at
      // the next valid sequence.
      out.push_back(0xDC00 + static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.push_back(c);
      i += n;
    }
  }
  return out;
}

// Lower case of the letters whose upper case is one code point away or in a block of its own:
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
char32_t Fold(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x100 && c <= 0x17E && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x178) {
    // Upper and lower case alternate in this block, but in these two ranges the upper case is odd:
    // 0x139 folds to 0x13A, while elsewhere 0x100 folds to 0x101. The code points left out above
    // do not fit the pairing.
    const bool odd_pairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    return odd_pairs ? (c % 2 == 1 ? c + 1 : c) : (c % 2 == 0 ? c + 1 : c);
  }
  if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

struct Matcher {
  const std::u32string& p;
  const std::u32string& t;
  bool fold;

  bool Same(char32_t a, char32_t b) const { return a == b || (fold && Fold(a) == Fold(b)); }

  // The set "[...]" at p[at] (at the '['): whether it holds `c`, and where it ends (behind the
  // ']'); false in `*closed` for a '[' without its ']', which then stands for itself.
  bool InSet(size_t at, char32_t c, size_t* end, bool* closed) const {
    size_t q = at + 1;
    const bool negate = q < p.size() && (p[q] == '!' || p[q] == '^');
    if (negate) ++q;
    bool found = false;
    // A ']' in first place, also behind '!' or '^', is a member and not the end: "[]a]" holds ']'
    // and 'a'.
    for (bool first = true; q < p.size(); first = false, ++q) {
      if (p[q] == ']' && !first) {
        *closed = true;
        *end = q + 1;
        return found != negate;
      }
      char32_t low = p[q];
      if (low == '\\' && !kWindowsNames && q + 1 < p.size()) low = p[++q];
      char32_t high = low;
      // A '-' right before the closing ']' makes no range, so "[a-]" holds 'a' and '-'.
      if (q + 2 < p.size() && p[q + 1] == '-' && p[q + 2] != ']') {
        high = p[q + 2];
        q += 2;
      }
      if ((c >= low && c <= high) || (fold && Fold(c) >= Fold(low) && Fold(c) <= Fold(high)))
        found = true;
    }
    *closed = false;
    return false;
  }

  bool Match(size_t pi, size_t ti) const {
    while (pi < p.size()) {
      const char32_t c = p[pi];
      if (c == '*') {
        if (pi + 1 < p.size() && p[pi + 1] == '*') {
          size_t rest = pi + 2;
          while (rest < p.size() && p[rest] == '*') ++rest;
          // "**/" at the start of a part also stands for no folder at all.
          if (rest < p.size() && p[rest] == '/' && (pi == 0 || p[pi - 1] == '/') &&
              Match(rest + 1, ti)) {
            return true;
          }
          for (size_t k = ti; k <= t.size(); ++k) {
            if (Match(rest, k)) return true;
          }
          return false;
        }
        // Tries the rest of the pattern behind zero characters, then one, and so on, up to the
        // next '/' or the end of the text.
        for (size_t k = ti;; ++k) {
          if (Match(pi + 1, k)) return true;
          if (k == t.size() || t[k] == '/') return false;
        }
      }
      // Stands behind the test for '*', since only stars can match nothing: "docs*" still matches
      // "docs", "docs?" does not.
      if (ti == t.size()) return false;
      if (c == '?') {
        if (t[ti] == '/') return false;
        ++pi, ++ti;
        continue;
      }
      if (c == '[') {
        size_t end = 0;
        bool closed = false;
        // For a '/' InSet is not called and `closed` stays false, so the '[' is compared as a
        // literal below and fails. That keeps even a negated set such as "[!a]" from crossing
        // folders.
        const bool in = t[ti] != '/' && InSet(pi, t[ti], &end, &closed);
        if (closed) {
          if (!in) return false;
          pi = end, ++ti;
          continue;
        }
      }
      char32_t literal = c;
      if (c == '\\' && !kWindowsNames && pi + 1 < p.size()) literal = p[++pi];
      if (!Same(literal, t[ti])) return false;
      ++pi, ++ti;
    }
    return ti == t.size();
  }
};

// The files below the folder `relative` (empty for the folder itself) of `folder` (as given).
int Walk(const std::string& folder, const std::string& relative, ExcludeRules* excludes,
         std::vector<FolderFile>* files, std::vector<FolderFile>* folders) {
  const std::string here = relative.empty() ? folder : folder + "/" + relative;
  std::vector<qmb::pack::FolderEntry> entries;
  const std::string problem = qmb::pack::ListFolder(here, &entries);
  if (!problem.empty()) return Fail(problem);
  for (const qmb::pack::FolderEntry& e : entries) {
    const std::string path = relative.empty() ? e.name : relative + "/" + e.name;
    const bool is_folder = e.kind == qmb::pack::FolderEntry::Kind::kFolder;
    // Comes before the kind is looked at, so an excluded socket or dangling link gives no warning
    // and an excluded folder is neither listed nor entered.
    if (excludes->Excludes(path, e.name, is_folder)) continue;
    if (is_folder) {
      if (folders != nullptr) folders->push_back({path, folder + "/" + path});
      if (int r = Walk(folder, path, excludes, files, folders)) return r;
    } else if (e.kind == qmb::pack::FolderEntry::Kind::kFile) {
      files->push_back({path, folder + "/" + path});
    } else {
      Warn(Quote(folder + "/" + path) + ": " + e.other + ", skipped");
    }
  }
  return kExitOk;
}

}  // namespace

void ExcludeRules::Add(const std::string& pattern, const std::string& origin) {
  Rule rule;
  rule.origin = origin;
  std::string p = pattern;
  // Done first, so that a leading ".\" and a trailing '\' are recognised by the steps below.
  if (kWindowsNames) std::replace(p.begin(), p.end(), '\\', '/');
  while (p.compare(0, 2, "./") == 0) p.erase(0, 2);
  if (!p.empty() && p[0] == '/') {
    rule.whole_path = true;
    p.erase(0, p.find_first_not_of('/'));
  }
  if (p.size() > 1 && p.back() == '/') {
    rule.folders_only = true;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
  }
  // Looks for '/' only after the trailing ones are gone: "cache/" stays a name pattern for any
  // depth, while "docs/cache/" is matched against the whole path.
  rule.whole_path = rule.whole_path || p.find('/') != std::string::npos;
  rule.pattern = p;
  rules_.push_back(rule);
}

std::string ExcludeRules::AddFile(const std::string& path) {
  std::ifstream in(qmb::pack::SystemPath(path), std::ios::binary);
  if (!in) return Quote(path) + ": cannot read: " + std::strerror(errno);
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Add(line, Quote(path) + " line " + std::to_string(number));
  }
  if (in.bad()) return Quote(path) + ": cannot read: " + std::strerror(errno);
  return "";
}

bool ExcludeRules::Excludes(const std::string& relative, const std::string& name, bool folder) {
  bool excluded = false;
  // Goes on after a match, so that every rule that applies is marked as used and Unused does not
  // report it.
  for (Rule& rule : rules_) {
    if (rule.folders_only && !folder) continue;
    if (MatchPattern(rule.pattern, rule.whole_path ? relative : name, kWindowsNames)) {
      rule.used = true;
      excluded = true;
    }
  }
  return excluded;
}

// A rule whose only matches lie inside an excluded folder is listed too, because the walk never
// gets there: with ".git" excluded, ".git/config" counts as unused.
std::vector<std::string> ExcludeRules::Unused() const {
  std::vector<std::string> unused;
  for (const Rule& rule : rules_) {
    if (!rule.used) unused.push_back(rule.origin);
  }
  return unused;
}

bool MatchPattern(const std::string& pattern, const std::string& text, bool fold) {
  const std::u32string p = CodePoints(pattern), t = CodePoints(text);
  return Matcher{p, t, fold}.Match(0, 0);
}

int WalkFolder(const std::string& folder, ExcludeRules* excludes, std::vector<FolderFile>* files,
               std::vector<FolderFile>* folders) {
  const qmb::pack::PathKind kind = qmb::pack::KindOf(folder);
  if (kind != qmb::pack::PathKind::kFolder) {
    return Fail(Quote(folder) + ": " +
                (kind == qmb::pack::PathKind::kMissing ? "no such folder" : "not a folder"));
  }
  std::string shown = folder;
  while (shown.size() > 1 && (shown.back() == '/' || (kWindowsNames && shown.back() == '\\')))
    shown.pop_back();
  const size_t first = files->size();
  if (int r = Walk(shown, "", excludes, files, folders)) return r;
  // Sorts only what this call added, by bytes of the whole path, so "a.txt" comes before "a/b"
  // ('.' is below '/'). `folders` is left as walked, each parent ahead of its children.
  std::sort(files->begin() + static_cast<std::ptrdiff_t>(first), files->end(),
            [](const FolderFile& a, const FolderFile& b) { return a.relative < b.relative; });
  return kExitOk;
}

}  // namespace qmbpack
