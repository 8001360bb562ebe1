// Files written below a folder that the user named, as `qmbpack extract` writes entries: the one
// place where an entry's name becomes a path and a file is written. Each name is turned into parts
// below the folder (SplitEntryName), the folders on the way are made and entered one by one
// without following links, and the file is written to a temporary file with a short name in its
// own folder and renamed into place once it is complete. Part of the packaging library (pack/);
// the system calls are in pack/os_tree.h.
//
// The rules. The folder itself may be a link: the user named it. Below it nothing is written
// through a link: a link where a file is to be written is replaced, never followed (with
// `overwrite`, as any existing file is); a link where a folder is needed is refused. Because every
// folder is held open while files are written into it, a folder renamed or swapped for a link
// meanwhile cannot send anything elsewhere. Two entries that would write the same file (as the
// system compares names: case-folded on Windows) are refused, and so is a file the caller protects
// (an input of the same run), overwrite or not. The permission bits of a new file are those of any
// new file (0666 less the umask); an existing file is replaced, not rewritten.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "pack/input_file.h"

namespace qmb::pack {

// The parts of the entry name `name` as a path below the output folder. Parts are separated by
// '/' (and '\' with `windows_rules`); empty and "." parts are dropped and ".." takes back the part
// before it. A name that is absolute (a leading separator; with Windows rules also a drive such
// as "C:") or climbs above the folder keeps only its last part. With Windows rules trailing dots
// and blanks are dropped from every part, as Windows drops them. Returns an empty string, or what
// is wrong: no part left, a NUL character, and with Windows rules a part left empty or holding
// one of <>:"|?* or a control character.
std::string SplitEntryName(const std::string& name, bool windows_rules,
                           std::vector<std::string>* parts);

class OutputTree {
 public:
  OutputTree() = default;
  ~OutputTree();
  OutputTree(const OutputTree&) = delete;
  OutputTree& operator=(const OutputTree&) = delete;

  // Opens the folder `root` (UTF-8), made first with its missing parents when `create`. With
  // `overwrite` existing files and links at the targets are replaced; without, they are refused.
  // Returns an empty string or "\"root\": <what is wrong>".
  std::string Open(const std::string& root, bool create, bool overwrite);

  // The file at `path` (links followed) is never replaced, whatever `overwrite` says. A path that
  // does not exist is ignored.
  void Protect(const std::string& path);

  // Starts the file for the entry named `name`; shown() is its path from now on. Returns an empty
  // string or "\"path\": <what is wrong>", the path being the file's or that of the folder on the
  // way that is wrong: the name (SplitEntryName), "is a symbolic link" (a folder of the way),
  // "is a file, not a folder", "two entries would be written to this file", "exists; --overwrite
  // replaces it", "is an input of this extraction", "is a folder", or the system's reason.
  std::string Begin(const std::string& name);

  // Appends to the file begun. Failures discard it.
  std::string Write(const uint8_t* data, size_t size);

  // Gives the file its last-write time (a FILETIME), renames it into place and gives it the
  // entry's attributes (Windows; pack/os_tree.h). Failures discard it; a target taken meanwhile
  // without `overwrite` gives "exists; --overwrite replaces it".
  std::string Commit(uint64_t last_write_time, uint32_t attributes);

  // Makes the folder `name` (split as Begin splits a file's name) and every folder on the way,
  // entered as Begin enters them, never through a link; a folder that exists is taken as it is.
  // With `set`, gives it the last-write time (a FILETIME) and the attributes (Windows) after;
  // since making a folder or a file changes the time of the folder that holds it, a caller sets
  // the times once everything is in place. Returns an empty string or "\"path\": <problem>".
  std::string MakeFolder(const std::string& name, bool set, uint64_t last_write_time,
                         uint32_t attributes);

  // Removes the file begun, if any. Also done when the tree goes away.
  void Discard();

  // The path of the file begun last: the root as given, then its parts.
  const std::string& shown() const { return shown_; }

 private:
  struct Level {
    std::string key;  // the part's NameKey
    intptr_t handle;
  };
  std::string EnterFolders(const std::vector<std::string>& parts);
  void CloseFolders(size_t keep);
  intptr_t Folder() const;

  std::string root_;
  intptr_t root_handle_ = -1;
  bool overwrite_ = false;
  std::vector<Level> levels_;    // the folders entered below the root, outermost first
  std::set<std::string> taken_;  // the keys of the files of this run
  std::vector<FileIdentity> protected_;
  std::string shown_;
  std::string target_;  // the file's name in its folder
  std::string temporary_;
  intptr_t file_ = -1;
  int slot_ = -1;  // of the interrupt clean-up
};

}  // namespace qmb::pack
