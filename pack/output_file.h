// An output file that appears complete or not at all: it is written to a temporary file beside
// its target and renamed over the target only when it is complete; on any failure, or when the
// object goes away without Commit, the temporary file is removed. Part of the packaging library
// (pack/). An interruption (SIGINT, SIGTERM, SIGHUP; Ctrl-C and its kin on Windows) removes the
// temporary files of the live objects too, once InstallInterruptCleanup has been called.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace qmb::pack {

// A free file name beside a target, held for the life of the object: whatever is created under it
// is removed when the object goes away (or an interrupting signal ends the process) unless Commit
// has renamed it over the target.
class TemporaryPath {
 public:
  TemporaryPath() = default;
  ~TemporaryPath() { Discard(); }
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;

  // Picks ".qmb<random>.tmp" in the target's folder, a name that is not taken (short, so that a
  // target name near the length limit leaves room for it). A target that is a symbolic link is
  // written through: target() becomes the file it leads to. Returns an empty string on success,
  // else "\"target\": <what is wrong>" (the target is a folder or a link that leads nowhere, its
  // folder does not exist, no free name).
  std::string Reserve(const std::string& target);
  // Renames the file at path() over the target; on POSIX the permission bits, owner and group of
  // an existing target are kept (owner and group as far as the process may set them). Further
  // hard links of the old file keep the old contents. The file is removed when the rename fails.
  std::string Commit();
  // Removes the file at path(), if any, and gives the name up.
  void Discard();

  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }

 private:
  std::string target_;
  std::string path_;
  int slot_ = -1;  // index in the interrupt clean-up table
};

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates a temporary file (TemporaryPath) beside `target` (UTF-8), exclusively: never a file
  // that exists or through a link. Returns an empty string on success, else
  // "\"target\": <what is wrong>".
  std::string Create(const std::string& target);

  // Appends `size` bytes at the end of what was written so far.
  std::string Write(const uint8_t* data, size_t size);
  // Appends `count` zero bytes.
  std::string WriteZeros(uint64_t count);
  // Writes `size` bytes at `offset`, which with `size` must lie within what was written so far;
  // later appends continue at the end.
  std::string WriteAt(uint64_t offset, const uint8_t* data, size_t size);

  // Closes the temporary file and renames it over the target; the permission bits of an existing
  // target are kept. After a failure the temporary file is gone and the target unchanged.
  std::string Commit();

  uint64_t size() const { return size_; }
  const std::string& target() const { return temp_.target(); }

 private:
  std::string Failed(const std::string& what);
  void Discard();

  TemporaryPath temp_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  bool at_end_ = true;  // the file's position is the end of what was written
};

// For output_tree.cpp: the temporary file `name` inside the open folder `folder` (pack/os_tree.h)
// is removed by an interruption until ReleaseTemporary. Returns the slot, -1 when none is free.
int HoldTemporary(intptr_t folder, const std::string& name);
void ReleaseTemporary(int slot);

// Makes an interruption remove the temporary files of every live TemporaryPath before the process
// ends as it would have without the handler (pack/os.h, OnInterrupt); a signal that is ignored
// when this is called stays ignored. Call once, early.
void InstallInterruptCleanup();

}  // namespace qmb::pack
