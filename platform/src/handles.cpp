// Host Win32 layer: the handle table, the last-error value, the attribute store, the read and
// write limits and the one translation of errno into Win32 error numbers.
#include <errno.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"

namespace {

// One lock covers both containers. A handle is open exactly while its pointer is in the set. The
// mutex is recursive because HandleClose deletes objects while holding it, so a destructor may
// call back into the table on the same thread without deadlock.
struct Table {
  std::recursive_mutex lock;
  std::unordered_set<qmbplat::Object*> handles;
  std::unordered_map<std::string, DWORD> attributes;
};

Table& State() {
  static Table* table = new Table;  // never destroyed: atexit order must not matter
  return *table;
}

thread_local DWORD g_last_error = 0;
// The limits are atomic because they are read and set without taking the table's lock.
std::atomic<DWORD> g_read_limit{qmbplat::kNoLimit};
std::atomic<DWORD> g_write_limit{qmbplat::kNoLimit};

}  // namespace

DWORD GetLastError(void) { return g_last_error; }
void SetLastError(DWORD error) { g_last_error = error; }

namespace qmbplat {

// Only 0 maps to ERROR_SUCCESS. A number without a case of its own ends as ERROR_GEN_FAILURE, so a
// failure can't turn into success. The function only translates; SetErrorFromErrno is the one that
// records the result.
DWORD Win32ErrorFromErrno(int error_number) {
  switch (error_number) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EBUSY:
      return ERROR_BUSY;
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ENOSYS:
      return ERROR_CALL_NOT_IMPLEMENTED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case EIO:
    default:
      return ERROR_GEN_FAILURE;
  }
}

HANDLE HandleAdd(Object* object) {
  Table& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.handles.insert(object);
  return static_cast<HANDLE>(object);
}

// The set is searched by address and the handle itself is not dereferenced, so null, closed or
// made-up values simply give nullptr. The lock is released on return, so the pointer is good only
// as long as nobody closes the handle.
Object* HandleGet(HANDLE handle) {
  Table& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  auto it = c.handles.find(static_cast<Object*>(handle));
  return it == c.handles.end() ? nullptr : *it;
}

size_t HandleCount() {
  Table& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  return c.handles.size();
}

bool HandleClose(HANDLE handle) {
  Table& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  auto it = c.handles.find(static_cast<Object*>(handle));
  if (it == c.handles.end()) return false;
  Object* object = *it;
  // Erased before the delete, so the handle already counts as closed while the destructor runs,
  // and a second close returns false instead of deleting twice.
  c.handles.erase(it);
  delete object;
  return true;
}

void SetErrorFromErrno(int error_number) { SetLastError(Win32ErrorFromErrno(error_number)); }

DWORD KeptAttributes(const std::string& key) {
  Table& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  auto it = c.attributes.find(key);
  return it == c.attributes.end() ? FILE_ATTRIBUTE_ARCHIVE : it->second;
}

// Bits outside kKeptBits are dropped: directory plus hidden (0x12) is stored as 0x2. A stored 0
// differs from no entry, since KeptAttributes then returns 0 and not FILE_ATTRIBUTE_ARCHIVE.
void KeepAttributes(const std::string& key, DWORD attributes) {
  Table& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.attributes[key] = attributes & kKeptBits;
}

// A device and inode pair can be reused once a file is gone, and an entry left behind would pass
// its bits on to the new file.
void ForgetAttributes(const std::string& key) {
  Table& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.attributes.erase(key);
}

DWORD ReadLimit() { return g_read_limit.load(); }
DWORD WriteLimit() { return g_write_limit.load(); }
void SetReadLimit(DWORD bytes) { g_read_limit.store(bytes); }
void SetWriteLimit(DWORD bytes) { g_write_limit.store(bytes); }

}  // namespace qmbplat
