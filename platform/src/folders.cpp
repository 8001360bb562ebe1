// Host Win32 layer: folders. Creating and removing one (CreateDirectoryW gives ERROR_ALREADY_EXISTS
// for a taken name, as Windows does; RemoveDirectoryW removes only an empty folder and never
// follows a link), listing one with FindFirstFileW/FindNextFileW (a "<folder>\*" pattern only:
// every name, "." and ".." included, as Windows lists them), and the full form of a path.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal.h"

namespace {

// Creates, removes and lists folders and builds full paths, turning POSIX results into Windows
// error codes. A listing is a snapshot: FindFirstFileW reads all names into a FindObject, fills in
// the first and registers the object as a handle; FindNextFileW steps through the rest, and
// FindClose frees it. Fill looks up each entry's details only when it is handed out, so these can
// be newer than the list of names.
struct FindObject : qmbplat::Object {
  std::vector<std::string> names;
  std::string folder;
  // Index of the name that the next FindNextFileW call returns.
  size_t next = 0;
};

void Fill(const std::string& folder, const std::string& name, LPWIN32_FIND_DATAW data) {
  *data = WIN32_FIND_DATAW{};
  struct stat st;
  const std::string path = folder + "/" + name;
  // If the entry has vanished since the names were read, its name is still reported, with
  // attributes and size left at zero. lstat makes a link show as a link, not as its target.
  if (lstat(path.c_str(), &st) == 0) {
    data->dwFileAttributes = S_ISDIR(st.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                             : S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT
                                                   : FILE_ATTRIBUTE_ARCHIVE;
    // The size is split into 32-bit halves: 5368709120 bytes (5 GiB) gives high 1 and low
    // 1073741824.
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(st.st_size);
  }
  const std::u16string wide = qmbplat::WideFromUtf8(name);
  // Longer names are cut to 259 units, so that the NUL still fits in the last of the MAX_PATH
  // (260) places.
  const size_t n = wide.size() < MAX_PATH - 1 ? wide.size() : MAX_PATH - 1;
  for (size_t i = 0; i < n; ++i) data->cFileName[i] = wide[i];
  data->cFileName[n] = 0;
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  const std::string utf8 = qmbplat::PathFromWide(path);
  if (qmbplat::Enter(qmbplat::Call::CreateDirectoryW, utf8)) return FALSE;
  if (utf8.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (mkdir(utf8.c_str(), 0777) != 0) {
    // Handled apart because the shared errno table would give ERROR_FILE_EXISTS here.
    if (errno == EEXIST) {
      SetLastError(ERROR_ALREADY_EXISTS);
    } else {
      // ENOENT from mkdir means that a parent folder is missing; passing ENOTDIR turns it into
      // ERROR_PATH_NOT_FOUND.
      qmbplat::SetErrorFromErrno(errno == ENOENT ? ENOTDIR : errno);
    }
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  const std::string utf8 = qmbplat::PathFromWide(path);
  if (qmbplat::Enter(qmbplat::Call::RemoveDirectoryW, utf8)) return FALSE;
  struct stat st;
  if (utf8.empty() || lstat(utf8.c_str(), &st) != 0) {
    // For an empty path lstat never ran, so errno holds nothing of use and ENOENT is given
    // instead.
    qmbplat::SetErrorFromErrno(utf8.empty() ? ENOENT : errno);
    return FALSE;
  }
  // The lstat above did not follow links, so a link to a folder is refused here as well as a plain
  // file.
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  if (rmdir(utf8.c_str()) != 0) {
    // POSIX lets rmdir report a folder that is not empty as either EEXIST or ENOTEMPTY; both must
    // end as ERROR_DIR_NOT_EMPTY.
    qmbplat::SetErrorFromErrno(errno == EEXIST ? ENOTEMPTY : errno);
    return FALSE;
  }
  return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  const std::string utf8 = qmbplat::PathFromWide(pattern);
  if (qmbplat::Enter(qmbplat::Call::FindFirstFileW, utf8)) return INVALID_HANDLE_VALUE;
  if (data == nullptr || utf8.size() < 2 || utf8.compare(utf8.size() - 2, 2, "/*") != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string folder = utf8.substr(0, utf8.size() - 2);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    qmbplat::SetErrorFromErrno(errno == ENOENT ? ENOTDIR : errno);
    return INVALID_HANDLE_VALUE;
  }
  FindObject* find = new FindObject;
  find->folder = folder;
  while (const dirent* entry = readdir(dir)) find->names.push_back(entry->d_name);
  closedir(dir);
  Fill(folder, find->names[0], data);
  // Entry 0 has just been delivered, so FindNextFileW starts at the second name.
  find->next = 1;
  return qmbplat::HandleAdd(find);
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
  if (qmbplat::Enter(qmbplat::Call::FindNextFileW, "")) return FALSE;
  FindObject* find = qmbplat::HandleAs<FindObject>(handle);
  if (find == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The index stays put at the end, so further calls keep failing with ERROR_NO_MORE_FILES until
  // the handle is closed.
  if (find->next >= find->names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  Fill(find->folder, find->names[find->next++], data);
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  qmbplat::Note(qmbplat::Call::FindClose, "");
  // The type is checked before closing, so that a handle to another kind of object, such as a
  // file, is refused rather than deleted.
  if (qmbplat::HandleAs<FindObject>(handle) == nullptr || !qmbplat::HandleClose(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// The host's full form: a path that starts with `/` stays as it is, any other is taken relative
// to the working folder. Nothing else is resolved ("." and ".." stay), which the core never needs.
DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
  const std::string utf8 = qmbplat::PathFromWide(path);
  if (qmbplat::Enter(qmbplat::Call::GetFullPathNameW, utf8)) return 0;
  if (utf8.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string full = qmbplat::WideFromUtf8(utf8);
  if (utf8[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      qmbplat::SetErrorFromErrno(errno);
      return 0;
    }
    // Plain joining: with /w as working folder, "../a" becomes "/w/../a".
    full = qmbplat::WideFromUtf8(std::string(cwd) + "/" + utf8);
  }
  // The two results count differently: a buffer that is too small gets the size needed with the
  // NUL, a success the length without it. For "/tmp/a", size 6 returns 7 and writes nothing, while
  // size 7 returns 6.
  if (full.size() + 1 > size || buffer == nullptr) return static_cast<DWORD>(full.size() + 1);
  for (size_t i = 0; i < full.size(); ++i) buffer[i] = full[i];
  buffer[full.size()] = 0;
  if (file_part != nullptr) {
    // The file part points into the caller's buffer, just after the last slash: offset 5 for
    // "/tmp/a". A path that ends in a slash names no file and gives null.
    const size_t slash = full.find_last_of(u'/');
    *file_part =
        slash == std::u16string::npos || slash + 1 == full.size() ? nullptr : buffer + slash + 1;
  }
  return static_cast<DWORD>(full.size());
}
