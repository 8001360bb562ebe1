// Names made into paths below the output folder, and files written there without ever following
// a link: the folders of the way held open from one file to the next (consecutive entries mostly
// share them), each file created exclusively in its folder and renamed into place.
#include "pack/output_tree.h"

#include <cstdio>
#include <filesystem>
#include <random>

#include "pack/os_tree.h"
#include "pack/output_file.h"
#include "pack/problem.h"

namespace qmb::pack {
namespace fs = std::filesystem;
namespace {

// Turns entry names into lists of parts below a root folder and writes each file under a temporary
// name that is renamed once the file is complete. Open comes first; each file then goes through
// Begin, any Write calls and Commit, while MakeFolder handles folders. These calls share one open
// file and the stack levels_, so Open, Begin and MakeFolder first discard a file that was not
// committed. The temporary file is reached through Folder(), the innermost folder entered, and so
// the stack must not change while that file exists.
constexpr char kExists[] = "exists; --overwrite replaces it";

bool IsSeparator(char c, bool windows_rules) { return c == '/' || (windows_rules && c == '\\'); }

// A part as Windows takes it: trailing dots and blanks dropped; what is wrong with it, or nothing.
std::string WindowsPart(std::string* part) {
  while (!part->empty() && (part->back() == '.' || part->back() == ' ')) part->pop_back();
  // Trimming can empty a part: "..." ends up here, because SplitEntryName takes only the exact
  // ".." as a step up.
  if (part->empty()) return "a part of the name is nothing but dots and blanks";
  for (char c : *part) {
    // UTF-8 bytes from 0x80 up are negative where char is signed and would count as control
    // characters without the cast.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string("<>:\"|?*").find(c) != std::string::npos) {
      return "a part of the name holds a character that Windows does not allow in names";
    }
  }
  return "";
}

}  // namespace

std::string SplitEntryName(const std::string& name, bool windows_rules,
                           std::vector<std::string>* parts) {
  parts->clear();
  if (name.find('\0') != std::string::npos) return "the name holds a NUL character";
  bool climbs = !name.empty() && IsSeparator(name[0], windows_rules);
  if (windows_rules && name.size() >= 2 && name[1] == ':') climbs = true;  // "C:x", "C:\x"
  std::string last;
  size_t start = 0;
  // With <= the loop also looks at the piece behind a final separator, empty in "a/" and so
  // dropped; the last round leaves start at size() + 1, which ends it.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end], windows_rules)) ++end;
    const std::string part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../b" gives just b, while "a/../../b" has nothing left to take back at its second ".."
      // and counts as climbing.
      if (parts->empty()) {
        climbs = true;
      } else {
        parts->pop_back();
      }
      continue;
    }
    parts->push_back(part);
    last = part;
  }
  // An absolute or climbing name keeps its last part alone (a drive's letter goes with "C:").
  if (climbs) {
    parts->clear();
    // Cuts the drive only when the last part is also the start of the name: "C:x" becomes "x", and
    // "C:" alone becomes empty and is refused below. In "/C:x" the colon stays and WindowsPart
    // refuses it.
    if (windows_rules && last.size() >= 2 && last[1] == ':' && last == name.substr(0, last.size()))
      last.erase(0, 2);
    if (!last.empty()) parts->push_back(last);
  }
  if (parts->empty()) return "the name gives no file name";
  if (windows_rules) {
    for (std::string& part : *parts) {
      const std::string problem = WindowsPart(&part);
      if (!problem.empty()) return problem;
    }
  }
  return "";
}

OutputTree::~OutputTree() {
  // Discard has to come first, as it removes the temporary file through the folder handle that
  // CloseFolders gives up.
  Discard();
  CloseFolders(0);
  os::Close(&root_handle_);
}

std::string OutputTree::Open(const std::string& root, bool create, bool overwrite) {
  Discard();
  CloseFolders(0);
  os::Close(&root_handle_);
  root_ = root;
  overwrite_ = overwrite;
  // A new root starts with no names taken, while the files given to Protect stay protected.
  taken_.clear();
  const std::string problem = os::OpenFolder(root, create, &root_handle_);
  return problem.empty() ? "" : Describe(root, problem);
}

void OutputTree::Protect(const std::string& path) {
  FileIdentity identity;
  bool exists = false;
  if (RegularFileIdentity(path, &identity, &exists)) protected_.push_back(identity);
}

void OutputTree::CloseFolders(size_t keep) {
  // Closes from the innermost folder outward. With keep 0 the root stays open, as its handle is
  // not in levels_.
  while (levels_.size() > keep) {
    os::Close(&levels_.back().handle);
    levels_.pop_back();
  }
}

intptr_t OutputTree::Folder() const {
  return levels_.empty() ? root_handle_ : levels_.back().handle;
}

// Enters the folders of `parts` but the last, keeping those already entered for an earlier file.
std::string OutputTree::EnterFolders(const std::vector<std::string>& parts) {
  // Needs at least one part, or size() - 1 would wrap around. SplitEntryName reports an empty list
  // as a problem, and MakeFolder adds a part of its own.
  const size_t folders = parts.size() - 1;
  size_t same = 0;
  // Only an unbroken run of equal folders from the root can be kept: after "a/b/x", the name
  // "a/c/y" keeps a, closes b and enters c.
  while (same < levels_.size() && same < folders && levels_[same].key == os::NameKey(parts[same]))
    ++same;
  CloseFolders(same);
  fs::path path = fs::u8path(root_);
  for (size_t i = 0; i < same; ++i) path /= fs::u8path(parts[i]);
  for (size_t i = same; i < folders; ++i) {
    path /= fs::u8path(parts[i]);
    intptr_t child = os::kNoHandle;
    // Folder() gives the folder pushed in the round before, so each step goes down by one name
    // from an open handle.
    const std::string problem = os::EnterFolder(Folder(), parts[i], &child);
    if (problem == "is a symbolic link") {
      return Describe(path.u8string(),
                      "is a symbolic link; nothing is written through links below the output "
                      "folder");
    }
    if (!problem.empty()) return Describe(path.u8string(), problem);
    // Pushed at once, so that a failure further down leaves this folder on the stack, for the next
    // file to reuse or CloseFolders to close.
    levels_.push_back({os::NameKey(parts[i]), child});
  }
  return "";
}

std::string OutputTree::Begin(const std::string& name) {
  Discard();
  std::vector<std::string> parts;
  std::string problem = SplitEntryName(name, os::WindowsNames(), &parts);
  if (!problem.empty()) {
    shown_ = (fs::u8path(root_) / fs::u8path(name)).u8string();
    return Describe(shown_, problem);
  }
  fs::path shown = fs::u8path(root_);
  std::string key;
  for (const std::string& part : parts) {
    shown /= fs::u8path(part);
    key += os::NameKey(part) + '/';
  }
  shown_ = shown.u8string();
  // The key is taken before any folder is entered and is not given back when a later step fails or
  // the file is discarded, so the same name is refused until the next Open.
  if (!taken_.insert(key).second)
    return Describe(shown_, "two entries would be written to this file");
  problem = EnterFolders(parts);
  if (!problem.empty()) return problem;
  target_ = parts.back();

  os::Kind kind = os::Kind::kNone;
  FileIdentity identity;
  problem = os::KindIn(Folder(), target_, &kind, &identity);
  if (!problem.empty()) return Describe(shown_, problem);
  if (kind == os::Kind::kFolder) return Describe(shown_, "is a folder");
  // Protected files are compared before the overwrite check, so overwrite_ cannot let one through.
  if (kind == os::Kind::kFile || kind == os::Kind::kOther) {
    for (const FileIdentity& input : protected_) {
      if (input == identity) return Describe(shown_, "is an input of this extraction");
    }
  }
  if (kind != os::Kind::kNone && !overwrite_) return Describe(shown_, kExists);

  std::random_device random;
  // Only a temporary name already in use leads to another try; any other failure ends the loop at
  // once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char temporary[32];
    std::snprintf(temporary, sizeof temporary, ".qmb%08x.tmp", static_cast<unsigned>(random()));
    // Held for the interrupt clean-up before it exists, so that it never outlives one.
    slot_ = HoldTemporary(Folder(), temporary);
    problem = os::CreateFileIn(Folder(), temporary, &file_);
    if (problem.empty()) {
      temporary_ = temporary;
      return "";
    }
    ReleaseTemporary(slot_);
    slot_ = -1;
    if (problem != "exists") return Describe(shown_, "cannot be created: " + problem);
  }
  return Describe(shown_, "no free temporary name in its folder");
}

std::string OutputTree::Write(const uint8_t* data, size_t size) {
  if (file_ == os::kNoHandle) return Describe(shown_, "not open for writing");
  const std::string problem = os::WriteAll(file_, data, size);
  if (problem.empty()) return "";
  Discard();
  return Describe(shown_, "cannot be written: " + problem);
}

std::string OutputTree::Commit(uint64_t last_write_time, uint32_t attributes) {
  if (file_ == os::kNoHandle) return Describe(shown_, "not open for writing");
  // The time is set while the file still has its temporary name, so a failure here leaves the
  // target as it was.
  std::string problem = os::SetLastWriteTime(file_, last_write_time);
  bool taken = false;
  if (problem.empty())
    problem = os::RenameIn(Folder(), file_, temporary_, target_, overwrite_, &taken);
  if (!problem.empty()) {
    Discard();
    if (taken) return Describe(shown_, kExists);
    if (problem == "is a folder") return Describe(shown_, problem);
    return Describe(shown_, "cannot be written: " + problem);
  }
  os::SetAttributes(file_, attributes);
  os::Close(&file_);
  // Released only after the rename, when the temporary name is no longer in use; until then the
  // interrupt clean-up still covers it.
  ReleaseTemporary(slot_);
  slot_ = -1;
  temporary_.clear();
  return "";
}

std::string OutputTree::MakeFolder(const std::string& name, bool set, uint64_t last_write_time,
                                   uint32_t attributes) {
  Discard();
  std::vector<std::string> parts;
  std::string problem = SplitEntryName(name, os::WindowsNames(), &parts);
  const std::string shown = (fs::u8path(root_) / fs::u8path(name)).u8string();
  if (!problem.empty()) return Describe(shown, problem);
  parts.emplace_back();  // EnterFolders enters all parts but the last
  if (!(problem = EnterFolders(parts)).empty()) return problem;
  if (!set) return "";
  // Folder() is now the folder that the name stands for, the innermost one on the stack.
  if (!(problem = os::SetLastWriteTime(Folder(), last_write_time)).empty())
    return Describe(shown, "cannot be given its time: " + problem);
  os::SetAttributes(Folder(), attributes);
  return "";
}

void OutputTree::Discard() {
  if (file_ != os::kNoHandle) {
    // Closed before it is removed, since Windows in general does not free the name of a file that
    // is still open. Folder() must still be the folder in which Begin created it.
    os::Close(&file_);
    os::RemoveIn(Folder(), temporary_.c_str());
  }
  ReleaseTemporary(slot_);
  slot_ = -1;
  temporary_.clear();
}

}  // namespace qmb::pack
