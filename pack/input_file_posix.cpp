// Input files on POSIX: open(2) with O_NONBLOCK, so that a FIFO never makes the open wait, then
// fstat(2) and statx(2) on the descriptor, so that the checks speak of what was opened.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pack/container_writer.h"
#include "pack/input_file.h"
#include "pack/problem.h"

namespace qmb::pack {
namespace {

// A time before 1601, which a FILETIME cannot hold, as 0.
uint64_t FileTimeOf(int64_t seconds, int64_t nanoseconds) {
  // The limit is the number of seconds from 1601-01-01 to 1970-01-01, negated; that first second
  // itself still passes.
  if (seconds < -11644473600) return 0;
  return FileTimeFromUnix(seconds, static_cast<uint32_t>(nanoseconds));
}

}  // namespace

std::filesystem::path SystemPath(const std::string& path) { return std::filesystem::u8path(path); }

std::string InputFile::Open(const std::string& path) {
  // Releases a file still open from an earlier call, so one object can open several files in turn
  // without leaking descriptors.
  Close();
  path_ = path;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message could change errno.
    const int error = errno;
    if (error == ENOENT) return Describe(path, "no such file");
    return Describe(path, std::string("cannot read: ") + std::strerror(error));
  }
  // Stored before the checks, so that Close() on the failure paths below releases the descriptor.
  handle_ = fd;
  struct statx st;
  // The empty path with AT_EMPTY_PATH makes statx describe the descriptor instead of looking up
  // the path again, so a file swapped in meanwhile is not mistaken for the opened one.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_INO | STATX_MTIME | STATX_BTIME,
            &st) != 0) {
    const int error = errno;
    Close();
    return Describe(path, std::string("cannot read: ") + std::strerror(error));
  }
  // Opening a folder or a FIFO for reading can succeed, so the type has to be tested here.
  if (!S_ISREG(st.stx_mode)) {
    Close();
    return Describe(path, "not a regular file");
  }
  // Reads of a regular file never wait; the flag only kept the open from waiting.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The size at the time of opening; it does not follow a file that grows or shrinks later.
  size_ = st.stx_size;
  // Major number in the high half, minor in the low: device 8:1 gives 0x0000000800000001.
  // RegularFileIdentity must build the same value, or equal files would compare as different.
  identity_.volume = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  identity_.index = st.stx_ino;
  last_write_time_ = FileTimeOf(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  // stx_mask tells which fields were filled in. A file system without birth times leaves the bit
  // clear, and the last-write time takes its place.
  creation_time_ = (st.stx_mask & STATX_BTIME) != 0
                       ? FileTimeOf(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                       : last_write_time_;
  return "";
}

std::string InputFile::Read(uint8_t* data, size_t size, size_t* got) {
  *got = 0;
  // Repeats when a signal interrupts the read before data arrives. One success may deliver fewer
  // bytes than asked for, so a short count does not mean the end of the file; 0 does.
  for (;;) {
    const ssize_t n = read(static_cast<int>(handle_), data, size);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return "";
    }
    if (errno != EINTR) return Describe(path_, std::string("read failed: ") + std::strerror(errno));
  }
}

// Uses pread, which leaves the position that Read continues from unchanged.
std::string InputFile::ReadAt(uint64_t offset, size_t size, std::vector<uint8_t>* bytes) {
  bytes->resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(static_cast<int>(handle_), bytes->data() + done, size - done,
                            static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Describe(path_, std::string("read failed: ") + std::strerror(errno));
    // The file ended early. This is no error: the vector is cut to the bytes read, and a caller
    // that needs them all compares its size, as CompactResourceImage does for the section.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes->resize(done);
  return "";
}

void InputFile::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  // With -1 a second call or the destructor does nothing, which matters because the system may
  // have given the old number to another file. Size, times and identity keep their last values.
  handle_ = -1;
}

uint64_t FolderLastWriteTime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return FileTimeOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

PathKind KindOf(const std::string& path) {
  struct stat st;
  // A symbolic link whose target does not exist also counts as missing, since stat follows links.
  if (stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kOther;
}

std::string ListFolder(const std::string& path, std::vector<FolderEntry>* entries) {
  entries->clear();
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return Describe(path, std::string("cannot be read: ") + std::strerror(errno));
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared on every turn because the lstat and stat calls below may have set it.
    errno = 0;
    const dirent* d = readdir(dir);
    if (d == nullptr) break;
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    const std::string full = path + "/" + name;
    struct stat own, target;
    // lstat looks at the entry itself, so a link to a folder is not reported as kFolder, and a
    // walk that descends into kFolder entries cannot run in circles through links.
    if (lstat(full.c_str(), &own) != 0) continue;  // gone since it was listed
    if (S_ISDIR(own.st_mode)) {
      entry.kind = FolderEntry::Kind::kFolder;
    } else if (S_ISREG(own.st_mode)) {
      entry.kind = FolderEntry::Kind::kFile;
    } else if (S_ISLNK(own.st_mode)) {
      if (stat(full.c_str(), &target) != 0) {
        entry.other =
            errno == ELOOP ? "a symbolic link in a loop" : "a symbolic link to nothing (dangling)";
      } else if (S_ISREG(target.st_mode)) {
        entry.kind = FolderEntry::Kind::kFile;
      } else {
        entry.other = S_ISDIR(target.st_mode)
                          ? "a symbolic link to a folder"
                          : "a symbolic link to something that is not a regular file";
      }
    } else {
      entry.other = S_ISFIFO(own.st_mode)                          ? "a FIFO"
                    : S_ISSOCK(own.st_mode)                        ? "a socket"
                    : S_ISBLK(own.st_mode) || S_ISCHR(own.st_mode) ? "a device"
                                                                   : "not a regular file";
    }
    // Entries of kind kOther are listed too, with their description, so the caller decides what to
    // do with them.
    entries->push_back(entry);
  }
  // Still the value readdir left, 0 at a normal end; saved because closedir may change it. On an
  // error, the entries found so far stay in the list.
  const int error = errno;
  closedir(dir);
  if (error != 0) return Describe(path, std::string("cannot be read: ") + std::strerror(error));
  return "";
}

// For a dangling link, lstat succeeds and stat fails: the result is false with *exists true, so
// the caller can tell an occupied path from a free one.
bool RegularFileIdentity(const std::string& path, FileIdentity* identity, bool* exists) {
  struct stat st;
  *exists = lstat(path.c_str(), &st) == 0;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // statx's major and minor, as Open gives them.
  identity->volume = (static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);
  identity->index = st.st_ino;
  return true;
}

}  // namespace qmb::pack
