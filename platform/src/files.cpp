// Host Win32 layer: files over POSIX descriptors. Windows rules that POSIX lacks and that the core
// depends on are kept here: read-only files refuse writers and deletion, CREATE_ALWAYS refuses a
// hidden or system file unless the caller asks for those bits, and the attribute bits themselves
// are kept per path.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

struct FileObject : qmbplat::Object {
  int fd = -1;
  DWORD access = 0;
  std::string key;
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

std::string Num(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE) {
  const std::string utf8 = qmbplat::Utf8FromWide(path);
  if (qmbplat::Enter(qmbplat::Call::CreateFileW, utf8)) return INVALID_HANDLE_VALUE;
  (void)share;  // sharing is not enforced on the host; tests script sharing failures instead
  if (path == nullptr || utf8.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string key = qmbplat::PathKey(utf8);

  int oflags = O_CLOEXEC;
  const bool wants_write = (access & GENERIC_WRITE) != 0;
  const bool wants_read = (access & GENERIC_READ) != 0;
  oflags |= wants_write ? (wants_read ? O_RDWR : O_WRONLY) : O_RDONLY;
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
  if (existed && S_ISDIR(st.st_mode)) {
    SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && disposition != CREATE_NEW) {
    const DWORD kept = qmbplat::KeptAttributes(key);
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
  const bool created = !existed || disposition == CREATE_ALWAYS;
  if (created) {
    qmbplat::KeepAttributes(key,
                            (flags_and_attributes & qmbplat::kKeptBits) | FILE_ATTRIBUTE_ARCHIVE);
  }
  // Windows reports ERROR_ALREADY_EXISTS with success when it replaced or opened an existing file.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  FileObject* file = new FileObject;
  file->fd = fd;
  file->access = access;
  file->key = key;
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
  const std::string utf8 = qmbplat::Utf8FromWide(path);
  if (qmbplat::Enter(qmbplat::Call::GetFileAttributesW, utf8)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (utf8.empty() || lstat(utf8.c_str(), &st) != 0) {
    qmbplat::SetErrorFromErrno(utf8.empty() ? ENOENT : errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  DWORD kept = qmbplat::KeptAttributes(qmbplat::PathKey(utf8));
  return kept ? kept : FILE_ATTRIBUTE_NORMAL;
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  const std::string utf8 = qmbplat::Utf8FromWide(path);
  if (qmbplat::Enter(qmbplat::Call::SetFileAttributesW, utf8 + " " + Num(attributes))) return FALSE;
  struct stat st;
  if (utf8.empty() || lstat(utf8.c_str(), &st) != 0) {
    qmbplat::SetErrorFromErrno(utf8.empty() ? ENOENT : errno);
    return FALSE;
  }
  if (!S_ISDIR(st.st_mode)) qmbplat::KeepAttributes(qmbplat::PathKey(utf8), attributes);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  const std::string utf8 = qmbplat::Utf8FromWide(path);
  if (qmbplat::Enter(qmbplat::Call::DeleteFileW, utf8)) return FALSE;
  struct stat st;
  if (utf8.empty() || lstat(utf8.c_str(), &st) != 0) {
    qmbplat::SetErrorFromErrno(utf8.empty() ? ENOENT : errno);
    return FALSE;
  }
  const std::string key = qmbplat::PathKey(utf8);
  if (S_ISDIR(st.st_mode) || (qmbplat::KeptAttributes(key) & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (unlink(utf8.c_str()) != 0) {
    qmbplat::SetErrorFromErrno(errno);
    return FALSE;
  }
  qmbplat::ForgetAttributes(key);
  return TRUE;
}

// The launcher hands a file it cannot delete to the system for deletion at its next start; the
// host layer only records such a call (in the call log, as "<path> -> <new path or (none)>
// <flags>"), and the file stays where it is. A rename at once is not a call the core makes and is
// refused with ERROR_INVALID_PARAMETER.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags) {
  const std::string from = existing == nullptr ? std::string() : qmbplat::Utf8FromWide(existing);
  const std::string to = replacement == nullptr ? "(none)" : qmbplat::Utf8FromWide(replacement);
  if (qmbplat::Enter(qmbplat::Call::MoveFileExW, from + " -> " + to + " " + Num(flags)))
    return FALSE;
  if (existing == nullptr || !(flags & MOVEFILE_DELAY_UNTIL_REBOOT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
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
