// The files a build reads, as the system opens them: a path in the form the system's file calls
// take (on Windows the long form for paths the plain calls cannot take), the entries of a folder,
// and an input file opened for reading that is known, from the opened handle itself, to be a
// regular file: a FIFO, a device or a folder is refused at once and never waited on, also one that
// took a file's place after it was last looked at. Part of the packaging library (pack/);
// input_file_posix.cpp and input_file_windows.cpp implement it, CMake compiles one of them. Paths
// are UTF-8.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qmb::pack {

// `path` as the system's file calls take it. On Windows a path whose full form is longer than
// the plain calls take (248 UTF-16 units, the limit for a folder) becomes "\\?\" and its full
// form ("\\?\UNC\" for a network path), which reaches 32,767 units; other paths stay as given.
// On POSIX the path as given.
std::filesystem::path SystemPath(const std::string& path);

// A file's identity, so that links and other spellings of a path compare equal: device and inode
// on POSIX, volume serial number and file index on Windows.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
};

class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { Close(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` for reading without waiting (links are followed). Returns an empty string, else
  // "\"path\": <what is wrong>": "no such file", "not a regular file" (a folder, a FIFO, a socket
  // or a device, as opened), or "cannot read: <the system's reason>".
  std::string Open(const std::string& path);

  // Reads up to `size` bytes at the current position; `*got` is 0 at the end of the file. Returns
  // an empty string, else "\"path\": read failed: <the system's reason>".
  std::string Read(uint8_t* data, size_t size, size_t* got);
  // Reads `size` bytes at `offset`, fewer where the file ends first.
  std::string ReadAt(uint64_t offset, size_t size, std::vector<uint8_t>* bytes);

  // The size, identity, and the creation and last-write time (FILETIMEs; the creation time is the
  // last-write time where the file system keeps none) of the file as opened.
  uint64_t size() const { return size_; }
  const FileIdentity& identity() const { return identity_; }
  uint64_t creation_time() const { return creation_time_; }
  uint64_t last_write_time() const { return last_write_time_; }

  // Closes the file; safe twice.
  void Close();

 private:
  std::string path_;
  intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows; -1 when closed
  uint64_t size_ = 0;
  FileIdentity identity_;
  uint64_t creation_time_ = 0;
  uint64_t last_write_time_ = 0;
};

// One entry of a folder.
struct FolderEntry {
  std::string name;  // UTF-8
  enum class Kind {
    kFile,    // a regular file, or a symbolic link to one
    kFolder,  // a folder itself, never a link to one
    kOther,   // anything else; `other` says what
  } kind = Kind::kOther;
  std::string other;  // "a symbolic link to a folder", "a FIFO", ...
};

// Whether `path` (links followed) is missing, a folder, or something else.
enum class PathKind { kMissing, kFolder, kOther };
PathKind KindOf(const std::string& path);

// The last-write time (a FILETIME) of the folder `path`, links followed; 0 when it cannot be
// read.
uint64_t FolderLastWriteTime(const std::string& path);

// The entries of the folder `path` (without "." and ".."), in the system's order. Returns an
// empty string, else "\"path\": cannot be read: <the system's reason>".
std::string ListFolder(const std::string& path, std::vector<FolderEntry>* entries);

// The identity of what `path` leads to (links followed), when it is a regular file. False, with
// `*exists` telling whether anything stands at `path` at all, when it is not one.
bool RegularFileIdentity(const std::string& path, FileIdentity* identity, bool* exists);

}  // namespace qmb::pack
