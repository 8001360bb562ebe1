// What a tree of output files needs of the operating system: folders held open and entered one
// part at a time relative to the folder above, files created, renamed and removed relative to the
// folder that holds them, and nothing ever opened through a link below the folder where the tree
// starts. Part of the packaging library (pack/); os_tree_posix.cpp (openat and its kin, with
// O_NOFOLLOW) and os_tree_windows.cpp (NtCreateFile relative to a folder handle, reparse points
// refused) implement it, CMake compiles one of them; output_tree.h is its one user.
//
// Because every step starts from a folder that is held open, renaming a folder or putting a link
// in its place while the tree is being written cannot send anything elsewhere: what is created
// lands in the folder that was entered, or the step fails.
//
// Names are single parts (no separator), UTF-8. Every function that can fail returns an empty
// string or the reason in words (on Windows with the system's error number after it). The folder
// where a tree starts is reached through its long form (SystemPath) where it needs one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pack/input_file.h"

namespace qmb::pack::os {

// An open folder or file: a descriptor on POSIX, a HANDLE on Windows.
using Handle = intptr_t;
constexpr Handle kNoHandle = -1;

// Whether names are compared as Windows does (case-folded, trailing dots and blanks dropped) and
// which characters a name cannot hold besides '/': true with <>:"|?*\ and C0 on Windows.
bool WindowsNames();

// The key under which a file system of this system takes `name` to be the same as another:
// `name` itself on POSIX, its upper-case form on Windows (the NTFS rule, per UTF-16 unit).
std::string NameKey(const std::string& name);

// Opens the folder at `path`, following links (the user named it); with `create` the folder and
// its missing parents are made first, and `made` gets the paths of those this call made,
// outermost first. "not a folder" when something else stands there.
std::string OpenFolder(const std::string& path, bool create, Handle* folder,
                       std::vector<std::string>* made);

// Opens the folder `name` inside `parent`, with `create` making it first when it is missing
// (`*made` tells whether this call made it). Never through a link: a symbolic link, junction or
// other reparse point there gives "is a symbolic link", a file "is a file, not a folder". On
// Windows a name that was swapped while it was opened gives "changed while it was being opened".
std::string EnterFolder(Handle parent, const std::string& name, bool create, Handle* child,
                        bool* made);

// Removes the folder `name` inside `parent` when it is empty, never a link; failures are ignored.
void RemoveFolderIn(Handle parent, const std::string& name);

// Removes the folder at `path` (as OpenFolder made it) when it is empty; failures are ignored.
void RemoveFolder(const std::string& path);

enum class Kind { kNone, kFile, kFolder, kLink, kOther };
// What stands at `name` in `folder`, a link not followed, and its identity (input_file.h), so that
// the caller can tell a file it must not replace.
std::string KindIn(Handle folder, const std::string& name, Kind* kind, FileIdentity* identity);

// Creates the file `name` in `folder` for writing; fails when anything stands there, a dangling
// link included ("exists").
std::string CreateFileIn(Handle folder, const std::string& name, Handle* file);

// Writes all `size` bytes to `file`.
std::string WriteAll(Handle file, const uint8_t* data, size_t size);

// Gives the open `file` its last-write time (a FILETIME).
std::string SetLastWriteTime(Handle file, uint64_t last_write_time);

// Renames `file`, which is `from` in `folder`, to `to` in the same folder. With `replace` a file
// or link at `to` is replaced (the link itself, never what it leads to); without, `*taken` is set
// and "exists" returned when anything stands there. A folder at `to` is never replaced.
std::string RenameIn(Handle folder, Handle file, const std::string& from, const std::string& to,
                     bool replace, bool* taken);

// Windows: gives the open `file` the attributes of an entry header (read-only, hidden, system,
// archive...); 0 stands for none. POSIX keeps no such attributes: nothing is done.
void SetAttributes(Handle file, uint32_t attributes);

// Removes the file `name` from `folder`; failures are ignored. Safe in an interrupt handler.
void RemoveIn(Handle folder, const char* name);

// Closes `*handle` if open and leaves kNoHandle behind.
void Close(Handle* handle);

}  // namespace qmb::pack::os
