// Host Win32 layer: the test controls (scripted faults, limits, call log), the handle table and
// the last-error value.
#include <errno.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"

namespace {

// Counts calls to the host layer, makes chosen ones fail, and keeps the state behind them: open
// handles, file attributes, transfer limits, the call log and the last-error value. A test
// registers rules with FailCall; an emulated function then calls Enter first, which counts and
// logs the call, and returns true with the last error set when a rule matches. Functions that must
// not fail by script call Note instead. Apart from the per-thread last error, everything lives in
// one Control object that State() creates on first use.
struct FaultRule {
  std::string function;
  unsigned first;
  unsigned last;
  DWORD error;
};

struct Control {
  std::recursive_mutex lock;
  std::vector<FaultRule> rules;
  // Calls per function since the last PlatformReset, through Enter and Note alike.
  std::map<std::string, unsigned> counts;
  // Calls through Enter only; this is the number that "*" rules are matched against.
  unsigned all_calls = 0;
  std::vector<qmbtest::CallRecord> log;
  bool logging = true;
  DWORD read_limit = qmbtest::kNoLimit;
  DWORD write_limit = qmbtest::kNoLimit;
  // The open objects, which this table owns: HandleClose deletes them. A handle is simply the
  // object's address.
  std::unordered_set<qmbplat::Object*> handles;
  std::unordered_map<std::string, DWORD> attributes;
};

Control& State() {
  static Control* control = new Control;  // never destroyed: atexit order must not matter
  return *control;
}

// One value per thread, as on Windows, so it needs no lock and a failure in one thread does not
// show in another.
thread_local DWORD g_last_error = 0;

}  // namespace

DWORD GetLastError(void) { return g_last_error; }
void SetLastError(DWORD error) { g_last_error = error; }

namespace qmbtest {

// Restarts rules, counts, log and limits, but leaves open handles, kept attributes and the last
// error as they are, so files opened or marked before the reset stay so.
void PlatformReset() {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.rules.clear();
  c.counts.clear();
  c.all_calls = 0;
  c.log.clear();
  c.logging = true;
  c.read_limit = kNoLimit;
  c.write_limit = kNoLimit;
}

// The range counts from the last PlatformReset, not from this call: nth 2 with times 3 covers
// calls 2 to 4, and never fires if the function has already run five times. A zero nth or times
// adds no rule.
void FailCall(const char* function, unsigned nth, DWORD error, unsigned times) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  if (nth == 0 || times == 0) return;
  c.rules.push_back({function, nth, nth + times - 1, error});
}

// Caps what one ReadFile call delivers: with a limit of 3, a request for 10 bytes succeeds with at
// most 3, which lets a test produce short reads.
void LimitRead(DWORD bytes) { State().read_limit = bytes; }
void LimitWrite(DWORD bytes) { State().write_limit = bytes; }
void SetCallLogging(bool on) { State().logging = on; }
const std::vector<CallRecord>& CallLog() { return State().log; }

unsigned CallCount(const char* function) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  auto it = c.counts.find(function);
  return it == c.counts.end() ? 0 : it->second;
}

size_t OpenHandleCount() { return State().handles.size(); }

// Errors without a counterpart here become ERROR_GEN_FAILURE. Some callers swap the errno first to
// choose another result, such as ENOTDIR for ENOENT to get ERROR_PATH_NOT_FOUND.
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

}  // namespace qmbtest

namespace qmbplat {

HANDLE HandleAdd(Object* object) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.handles.insert(object);
  return static_cast<HANDLE>(object);
}

Object* HandleGet(HANDLE handle) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Looks the address up without dereferencing it, so null or a value that was never a handle just
  // gives no match.
  auto it = c.handles.find(static_cast<Object*>(handle));
  return it == c.handles.end() ? nullptr : *it;
}

bool HandleClose(HANDLE handle) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  auto it = c.handles.find(static_cast<Object*>(handle));
  if (it == c.handles.end()) return false;
  Object* object = *it;
  c.handles.erase(it);
  // The destructor releases what the object holds, such as a descriptor, and runs under the lock;
  // the lock is recursive, so a destructor may call back into this table.
  delete object;
  return true;
}

bool Enter(const char* function, const std::string& detail) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  unsigned nth = ++c.counts[function];
  unsigned any = ++c.all_calls;
  const FaultRule* hit = nullptr;
  for (const FaultRule& rule : c.rules) {
    // A rule for another function yields 0, which cannot match because FailCall refuses a first
    // call of 0. The earliest added rule that matches wins.
    unsigned n = rule.function == "*" ? any : rule.function == function ? nth : 0;
    if (n >= rule.first && n <= rule.last) {
      hit = &rule;
      break;
    }
  }
  // Logged before the result is returned, so a scripted failure appears in the log too, marked as
  // failed.
  if (c.logging) c.log.push_back({function, detail, hit != nullptr});
  if (hit == nullptr) return false;
  SetLastError(hit->error);
  return true;
}

void Note(const char* function, const std::string& detail) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  ++c.counts[function];
  if (c.logging) c.log.push_back({function, detail, false});
}

void SetErrorFromErrno(int error_number) {
  SetLastError(qmbtest::Win32ErrorFromErrno(error_number));
}

// Makes the path absolute and folds "." and ".." by text alone, without following links: with /w
// as working folder, "a/../b" gives "/w/b". If that fails, the path is returned unchanged.
std::string PathKey(const std::string& utf8_path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(utf8_path, ec);
  if (ec) return utf8_path;
  return p.lexically_normal().string();
}

DWORD KeptAttributes(const std::string& key) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  auto it = c.attributes.find(key);
  // A file with no entry counts as a fresh one with the archive bit. A stored 0 is different and
  // comes back as 0.
  return it == c.attributes.end() ? FILE_ATTRIBUTE_ARCHIVE : it->second;
}

void KeepAttributes(const std::string& key, DWORD attributes) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.attributes[key] = attributes & kKeptBits;
}

// Call this once the file's last link is gone: keys are built from device and inode, and the file
// system may give the same inode to a later file.
void ForgetAttributes(const std::string& key) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.attributes.erase(key);
}

DWORD ReadLimit() { return State().read_limit; }
DWORD WriteLimit() { return State().write_limit; }

}  // namespace qmbplat
