// What the packaging library needs of the operating system and differs between Linux and
// Windows for its outputs: creating an output file, renaming over an existing file, and removing
// temporary files when the user interrupts the process. Part of the packaging library (pack/);
// os_posix.cpp and os_windows.cpp implement it, CMake compiles one of them. Paths are UTF-8.
// Reading inputs is input_file.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace qmb::pack::os {

// Creates `path` (truncated) for reading and writing in binary mode. On Windows the file is
// shared for deletion, so that the interrupt clean-up can remove it while it is still open (it
// goes when the last handle closes). Null with `*reason` set on failure.
std::FILE* CreateOutputFile(const std::string& path, std::string* reason);

// Moves the position of `file` to `offset` from its start; false on failure.
bool SeekFile(std::FILE* file, uint64_t offset);

// Whether this process may write the existing file at `path` (links followed), as it must be
// able to before a command replaces it in place: an empty string when it may or when nothing is
// there, else the system's reason (a file of another user; on Windows also any file with the
// read-only attribute).
std::string CheckWritable(const std::string& path);

// Renames `from` over `to`, replacing an existing file in one step; on POSIX the permission
// bits, owner and group of an existing `to` are given to `from` first (owner and group as far as
// the process may). Returns an empty string, else the reason.
std::string RenameOver(const std::string& from, const std::string& to);

// Calls `remove_all` when the user interrupts the process (SIGINT, SIGTERM, SIGHUP; on Windows
// Ctrl-C, Ctrl-Break, closing the console, log-off or shut-down), then lets the process end the
// way it would have without the handler. `remove_all` must be safe in a signal handler: it may
// call RemoveFileNow and nothing else. Installing again replaces the function. A signal that is
// ignored when this is called stays ignored.
void OnInterrupt(void (*remove_all)());

// Removes a file from the interrupt handler: nothing but the system call (unlink, DeleteFileW).
void RemoveFileNow(const char* path);

}  // namespace qmb::pack::os
