// Host Win32 layer: files over POSIX descriptors. Windows rules that POSIX lacks and that the core
// depends on are kept here: read-only files refuse writers and deletion, CREATE_ALWAYS refuses a
// hidden or system file unless the caller asks for those bits, and the attribute bits themselves
// are kept per file (device and inode), so that every hard link of a file shows and changes the
// same bits. FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself instead of the file it
// names. Paths take `\` as well as `/` between components.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

struct FileObject : qmbplat::Object {
  int fd = -1;
  DWORD access = 0;
  ~FileObject() override {
    if (fd >= 0) close(fd);
  }
};

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;  // 1970-01-01 in 100 ns units

timespec TimespecFromFileTime(const FILETIME& t) {
  uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  timespec ts;
  if (ticks >= kUnixEpochAsFileTime) {
    uint64_t since = ticks - kUnixEpochAsFileTime;
    ts.tv_sec = static_cast<time_t>(since / 10000000u);
    ts.tv_nsec = static_cast<long>((since % 10000000u) * 100u);
  } else {
    uint64_t before = kUnixEpochAsFileTime - ticks;
    uint64_t whole = (before + 9999999u) / 10000000u;
    ts.tv_sec = -static_cast<time_t>(whole);
    ts.tv_nsec = static_cast<long>((whole * 10000000u - before) * 100u);
  }
  return ts;
}

FileObject* FileFromHandle(HANDLE handle) {
  FileObject* file = qmbplat::HandleAs<FileObject>(handle);
  if (file == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

// The attribute store's key of a file.
std::string KeyOf(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The kept attributes of the file at `path` (a link itself when `no_follow`), or those of a fresh
// file when there is none.
DWORD KeptAttributesOf(const std::string& path, bool no_follow) {
  struct stat st;
  const int got = no_follow ? lstat(path.c_str(), &st) : stat(path.c_str(), &st);
  return got == 0 ? qmbplat::KeptAttributes(KeyOf(st)) : FILE_ATTRIBUTE_ARCHIVE;
}

std::string Num(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE) {
  const std::string utf8 = qmbplat::PathFromWide(path);
  if (qmbplat::Enter(qmbplat::Call::CreateFileW, utf8)) return INVALID_HANDLE_VALUE;
  (void)share;  // sharing is not enforced on the host; tests script sharing failures instead
  if (path == nullptr || utf8.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool no_follow = (flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;

  int oflags = O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  const bool wants_write = (access & GENERIC_WRITE) != 0;
  const bool wants_read = (access & GENERIC_READ) != 0;
  oflags |= wants_write ? (wants_read ? O_RDWR : O_WRONLY) : O_RDONLY;
  // No access at all asks about the file only: it opens whatever the file's permissions.
  if (access == 0 && disposition == OPEN_EXISTING)
    oflags = O_CLOEXEC | O_PATH | (oflags & O_NOFOLLOW);
  switch (disposition) {
    case CREATE_NEW:
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      oflags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }

  struct stat st;
  const bool existed = lstat(utf8.c_str(), &st) == 0;
  // A folder opens only as Windows opens one: OPEN_EXISTING with FILE_FLAG_BACKUP_SEMANTICS. With
  // FILE_FLAG_OPEN_REPARSE_POINT a link to a folder is not followed (and does not open: the host
  // has no way to hold the link itself as a folder).
  if ((flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) && disposition == OPEN_EXISTING &&
      (!existed || !S_ISREG(st.st_mode))) {
    int fd = open(utf8.c_str(), O_CLOEXEC | O_RDONLY | O_DIRECTORY | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) {
      qmbplat::SetErrorFromErrno(errno == ENOTDIR || errno == ELOOP ? EACCES : errno);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    FileObject* folder = new FileObject;
    folder->fd = fd;
    folder->access = access;
    return qmbplat::HandleAdd(folder);
  }
  if (existed && S_ISDIR(st.st_mode)) {
    SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && disposition != CREATE_NEW) {
    const DWORD kept = KeptAttributesOf(utf8, no_follow);
    if ((kept & FILE_ATTRIBUTE_READONLY) &&
        (wants_write || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    const DWORD guarded = kept & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (disposition == CREATE_ALWAYS && (guarded & ~flags_and_attributes) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }

  int fd = open(utf8.c_str(), oflags, 0666);
  if (fd < 0) {
    qmbplat::SetErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0) {
    qmbplat::SetErrorFromErrno(errno);
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  const bool created = !existed || disposition == CREATE_ALWAYS;
  if (created) {
    qmbplat::KeepAttributes(KeyOf(opened),
                            (flags_and_attributes & qmbplat::kKeptBits) | FILE_ATTRIBUTE_ARCHIVE);
  }
  // Windows reports ERROR_ALREADY_EXISTS with success when it replaced or opened an existing file.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  FileObject* file = new FileObject;
  file->fd = fd;
  file->access = access;
  return qmbplat::HandleAdd(file);
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD to_read, LPDWORD read_count, LPOVERLAPPED) {
  if (read_count) *read_count = 0;
  if (qmbplat::Enter(qmbplat::Call::ReadFile, Num(to_read))) return FALSE;
  FileObject* file = FileFromHandle(handle);
  if (file == nullptr) return FALSE;
  if (!(file->access & GENERIC_READ)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD want = to_read < qmbplat::ReadLimit() ? to_read : qmbplat::ReadLimit();
  DWORD done = 0;
  // A regular file on Windows delivers the whole request unless the file ends first.
  while (done < want) {
    ssize_t n = read(file->fd, static_cast<char*>(buffer) + done, want - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      qmbplat::SetErrorFromErrno(errno);
      if (read_count) *read_count = done;
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read_count) *read_count = done;
  return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED) {
  if (written) *written = 0;
  if (qmbplat::Enter(qmbplat::Call::WriteFile, Num(to_write))) return FALSE;
  FileObject* file = FileFromHandle(handle);
  if (file == nullptr) return FALSE;
  if (!(file->access & GENERIC_WRITE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD want = to_write < qmbplat::WriteLimit() ? to_write : qmbplat::WriteLimit();
  DWORD done = 0;
  while (done < want) {
    ssize_t n = write(file->fd, static_cast<const char*>(buffer) + done, want - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      qmbplat::SetErrorFromErrno(errno);
      if (written) *written = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, PLONG distance_high, DWORD method) {
  if (qmbplat::Enter(qmbplat::Call::SetFilePointer, Num(static_cast<uint32_t>(distance)))) {
    return INVALID_SET_FILE_POINTER;
  }
  FileObject* file = FileFromHandle(handle);
  if (file == nullptr) return INVALID_SET_FILE_POINTER;
  int64_t move = distance_high
                     ? static_cast<int64_t>(
                           (static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                           static_cast<uint32_t>(distance))
                     : static_cast<int64_t>(distance);
  int whence = method == FILE_BEGIN     ? SEEK_SET
               : method == FILE_CURRENT ? SEEK_CUR
               : method == FILE_END     ? SEEK_END
                                        : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  off_t base = 0;
  if (whence == SEEK_CUR) base = lseek(file->fd, 0, SEEK_CUR);
  if (whence == SEEK_END) {
    struct stat st;
    base = fstat(file->fd, &st) == 0 ? st.st_size : 0;
  }
  if (base + move < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  off_t pos = lseek(file->fd, base + move, SEEK_SET);
  if (pos < 0) {
    qmbplat::SetErrorFromErrno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  if (distance_high) *distance_high = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(pos);
}

DWORD GetFileSize(HANDLE handle, LPDWORD size_high) {
  if (qmbplat::Enter(qmbplat::Call::GetFileSize, "")) return INVALID_FILE_SIZE;
  FileObject* file = FileFromHandle(handle);
  if (file == nullptr) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(file->fd, &st) != 0) {
    qmbplat::SetErrorFromErrno(errno);
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size_high) *size_high = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write) {
  if (qmbplat::Enter(qmbplat::Call::SetFileTime, "")) return FALSE;
  FileObject* file = FileFromHandle(handle);
  if (file == nullptr) return FALSE;
  (void)creation;  // POSIX keeps no creation time to set
  timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (last_access) times[0] = TimespecFromFileTime(*last_access);
  if (last_write) times[1] = TimespecFromFileTime(*last_write);
  if (futimens(file->fd, times) != 0) {
    qmbplat::SetErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  const std::string utf8 = qmbplat::PathFromWide(path);
  if (qmbplat::Enter(qmbplat::Call::GetFileAttributesW, utf8)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (utf8.empty() || lstat(utf8.c_str(), &st) != 0) {
    qmbplat::SetErrorFromErrno(utf8.empty() ? ENOENT : errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  DWORD kept = qmbplat::KeptAttributes(KeyOf(st));
  return kept ? kept : FILE_ATTRIBUTE_NORMAL;
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  const std::string utf8 = qmbplat::PathFromWide(path);
  if (qmbplat::Enter(qmbplat::Call::SetFileAttributesW, utf8 + " " + Num(attributes))) return FALSE;
  struct stat st;
  if (utf8.empty() || lstat(utf8.c_str(), &st) != 0) {
    qmbplat::SetErrorFromErrno(utf8.empty() ? ENOENT : errno);
    return FALSE;
  }
  if (!S_ISDIR(st.st_mode)) qmbplat::KeepAttributes(KeyOf(st), attributes);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  const std::string utf8 = qmbplat::PathFromWide(path);
  if (qmbplat::Enter(qmbplat::Call::DeleteFileW, utf8)) return FALSE;
  struct stat st;
  if (utf8.empty() || lstat(utf8.c_str(), &st) != 0) {
    qmbplat::SetErrorFromErrno(utf8.empty() ? ENOENT : errno);
    return FALSE;
  }
  const std::string key = KeyOf(st);
  if (S_ISDIR(st.st_mode) || (qmbplat::KeptAttributes(key) & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (unlink(utf8.c_str()) != 0) {
    qmbplat::SetErrorFromErrno(errno);
    return FALSE;
  }
  if (st.st_nlink <= 1) qmbplat::ForgetAttributes(key);  // other links keep the file's bits
  return TRUE;
}

// The launcher hands a file it cannot delete to the system for deletion at its next start; the
// host layer only records such a call (in the call log, as "<path> -> <new path or (none)>
// <flags>"), and the file stays where it is. Without MOVEFILE_DELAY_UNTIL_REBOOT the call renames
// at once, a file or a folder, as Windows does on one volume: onto an existing name only with
// MOVEFILE_REPLACE_EXISTING and only over a file (ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED).
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags) {
  const std::string from = existing == nullptr ? std::string() : qmbplat::PathFromWide(existing);
  const std::string to = replacement == nullptr ? "(none)" : qmbplat::PathFromWide(replacement);
  if (qmbplat::Enter(qmbplat::Call::MoveFileExW, from + " -> " + to + " " + Num(flags)))
    return FALSE;
  if (existing == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return TRUE;
  if (replacement == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  if (rename(from.c_str(), to.c_str()) != 0) {
    qmbplat::SetErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// What Windows reports of an open file: its attributes, times, size, link count, and the device
// and inode as volume serial number and file index.
BOOL GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION information) {
  if (qmbplat::Enter(qmbplat::Call::GetFileInformationByHandle, "")) return FALSE;
  FileObject* file = FileFromHandle(handle);
  if (file == nullptr) return FALSE;
  struct stat st;
  if (information == nullptr || fstat(file->fd, &st) != 0) {
    qmbplat::SetErrorFromErrno(information == nullptr ? EINVAL : errno);
    return FALSE;
  }
  const DWORD kept = qmbplat::KeptAttributes(KeyOf(st));
  information->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                                  : kept              ? kept
                                                      : FILE_ATTRIBUTE_NORMAL;
  auto file_time = [](const timespec& t) {
    const uint64_t ticks = kUnixEpochAsFileTime + static_cast<uint64_t>(t.tv_sec) * 10000000u +
                           static_cast<uint64_t>(t.tv_nsec) / 100u;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  };
  information->ftCreationTime = file_time(st.st_ctim);
  information->ftLastAccessTime = file_time(st.st_atim);
  information->ftLastWriteTime = file_time(st.st_mtim);
  information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  information->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
  information->nFileSizeLow = static_cast<DWORD>(st.st_size);
  information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  information->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
  information->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return TRUE;
}

int qmbplat::FileDescriptor(HANDLE handle) {
  FileObject* file = qmbplat::HandleAs<FileObject>(handle);
  return file == nullptr ? -1 : file->fd;
}

BOOL CloseHandle(HANDLE handle) {
  qmbplat::Note(qmbplat::Call::CloseHandle, "");  // logged and counted; never fails by script
  if (!qmbplat::HandleClose(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
