// Output trees on Linux and other POSIX systems: every step relative to an open folder descriptor
// (openat, mkdirat, renameat2, unlinkat), O_NOFOLLOW wherever a name is opened, O_EXCL for new
// files.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pack/os_tree.h"

namespace qmb::pack::os {
namespace {

std::string Reason(int error) { return std::strerror(error); }

int Fd(Handle handle) { return static_cast<int>(handle); }

// A FILETIME (100 ns units since 1601) as a timespec.
timespec TimespecOf(uint64_t filetime) {
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;
  const int64_t units = static_cast<int64_t>(filetime - kUnixEpoch);
  int64_t seconds = units / 10000000, rest = units % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest * 100);
  return t;
}

}  // namespace

bool WindowsNames() { return false; }

std::string NameKey(const std::string& name) { return name; }

std::string OpenFolder(const std::string& path, bool create, Handle* folder,
                       std::vector<std::string>* made) {
  *folder = kNoHandle;
  if (create) {
    // Each missing part is made in turn, so that the ones this call made are known.
    std::filesystem::path so_far;
    for (const std::filesystem::path& part : std::filesystem::path(path)) {
      so_far /= part;
      struct stat st;
      if (stat(so_far.c_str(), &st) == 0) continue;
      if (mkdir(so_far.c_str(), 0777) == 0) {
        made->push_back(so_far.string());
      } else if (errno != EEXIST) {
        if (errno == ENOTDIR) break;  // a file on the way: the open below says so
        return "cannot be made: " + Reason(errno);
      }
    }
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR ? "not a folder" : Reason(errno);
  *folder = fd;
  return "";
}

std::string EnterFolder(Handle parent, const std::string& name, bool create, Handle* child,
                        bool* made) {
  *child = kNoHandle;
  *made = false;
  if (create) {
    if (mkdirat(Fd(parent), name.c_str(), 0777) == 0) {
      *made = true;
    } else if (errno != EEXIST) {
      return Reason(errno);
    }
  }
  const int fd = openat(Fd(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    *child = fd;
    return "";
  }
  const int error = errno;
  struct stat st;
  if (fstatat(Fd(parent), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is a file, not a folder";
  }
  return Reason(error);
}

// rmdir removes an empty folder only, and never follows a link (ENOTDIR).
void RemoveFolderIn(Handle parent, const std::string& name) {
  unlinkat(Fd(parent), name.c_str(), AT_REMOVEDIR);
}

void RemoveFolder(const std::string& path) { rmdir(path.c_str()); }

std::string KindIn(Handle folder, const std::string& name, Kind* kind, FileIdentity* identity) {
  *kind = Kind::kNone;
  *identity = FileIdentity{};
  struct stat st;
  if (fstatat(Fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? "" : Reason(errno);
  *kind = S_ISREG(st.st_mode)   ? Kind::kFile
          : S_ISDIR(st.st_mode) ? Kind::kFolder
          : S_ISLNK(st.st_mode) ? Kind::kLink
                                : Kind::kOther;
  // As RegularFileIdentity gives it (input_file.h).
  identity->volume = (static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);
  identity->index = static_cast<uint64_t>(st.st_ino);
  return "";
}

std::string CreateFileIn(Handle folder, const std::string& name, Handle* file) {
  *file = kNoHandle;
  const int fd =
      openat(Fd(folder), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? "exists" : Reason(errno);
  *file = fd;
  return "";
}

std::string WriteAll(Handle file, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(Fd(file), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Reason(errno);
    if (n == 0) return Reason(ENOSPC);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return "";
}

std::string SetLastWriteTime(Handle file, uint64_t last_write_time) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = TimespecOf(last_write_time);
  if (futimens(Fd(file), times) != 0) return Reason(errno);
  return "";
}

std::string RenameIn(Handle folder, Handle file, const std::string& from, const std::string& to,
                     bool replace, bool* taken) {
  (void)file;
  *taken = false;
  const int fd = Fd(folder);
  if (replace) {
    // rename(2) replaces a file or a link, never a folder.
    struct stat st;
    if (fstatat(fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      return "is a folder";
    if (renameat(fd, from.c_str(), fd, to.c_str()) != 0) return Reason(errno);
    return "";
  }
  if (renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE) == 0) return "";
  if (errno != EINVAL && errno != ENOSYS) {
    *taken = errno == EEXIST;
    return *taken ? "exists" : Reason(errno);
  }
  // A file system without RENAME_NOREPLACE: a new link fails where the name is taken.
  if (linkat(fd, from.c_str(), fd, to.c_str(), 0) != 0) {
    *taken = errno == EEXIST;
    return *taken ? "exists" : Reason(errno);
  }
  unlinkat(fd, from.c_str(), 0);
  return "";
}

void SetAttributes(Handle, uint32_t) {}

void RemoveIn(Handle folder, const char* name) { unlinkat(Fd(folder), name, 0); }

void Close(Handle* handle) {
  if (*handle != kNoHandle) close(Fd(*handle));
  *handle = kNoHandle;
}

}  // namespace qmb::pack::os
