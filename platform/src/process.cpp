// Host Win32 layer: the process calls of the launch sequence (ids, tick count, system time,
// module path and image, temporary directory, Sleep, debugger output, message box, ExitProcess).
// Each value is the host's own until the test controls set it (state.h).
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "internal.h"
#include "state.h"

namespace {

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;  // 1970-01-01 in 100 ns units

using qmbplat::ProcessState;

ProcessState& State() { return qmbplat::Process(); }

// readlink adds no terminator, so the string is built from the returned length. On failure the
// path is empty.
std::u16string HostExecutablePath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? qmbplat::WideFromUtf8(std::string(buf, static_cast<size_t>(n))) : u"";
}

// The caller must hold s.lock. The mutex is not recursive, so taking it here would deadlock. The
// host's path is looked up once and then kept as if it had been set.
std::u16string ModulePathLocked(ProcessState& s) {
  if (!s.module_path_set) {
    s.module_path = HostExecutablePath();
    s.module_path_set = true;
  }
  return s.module_path;
}

// An empty TMPDIR counts as unset, so path is never empty when back() is called. The result ends
// in a slash, as callers of GetTempPathW expect: /var/tmp becomes /var/tmp/.
std::u16string HostTempPath() {
  const char* dir = getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return qmbplat::WideFromUtf8(path);
}

// The image buffer: the test's bytes, or the module file's first bytes, padded with zeros.
const uint8_t* ImageLocked(ProcessState& s) {
  if (!s.image_set) {
    const std::u16string path = ModulePathLocked(s);
    // The file is read again only when the module path has changed since the last read; otherwise
    // the buffer, whose address serves as the module handle, is left alone.
    if (!s.image_read || s.image_source != path) {
      // Zeroed before the read, so a short file leaves zeros behind its last byte, and one that
      // can't be opened gives an image of zeros and no error.
      s.image.assign(qmbplat::kModuleImageSize, 0);
      std::ifstream in(qmbplat::Utf8FromWide(path.c_str()), std::ios::binary);
      in.read(reinterpret_cast<char*>(s.image.data()),
              static_cast<std::streamsize>(s.image.size()));
      s.image_source = path;
      s.image_read = true;
    }
  }
  return s.image.data();
}

}  // namespace

DWORD GetCurrentProcessId(void) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // A separate flag marks a set value, so a test can choose any id, 0 included.
  return s.process_id_set ? s.process_id : static_cast<DWORD>(getpid());
}

DWORD GetCurrentThreadId(void) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.thread_id_set ? s.thread_id : static_cast<DWORD>(syscall(SYS_gettid));
}

DWORD GetTickCount(void) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.ticks_set) return s.ticks;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Computed in 64 bits and then cut to 32, so the count wraps after about 49.7 days, as on
  // Windows. 5 s and 250,000,000 ns give 5,250.
  return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                            static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.time_set) {
    *time = s.time;
    return;
  }
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds count 10,000,000 units each and nanoseconds are divided by 100, so one second after
  // the Unix epoch gives 116444736010000000. The sum is then split into two 32-bit halves.
  const uint64_t ticks = kUnixEpochAsFileTime + static_cast<uint64_t>(ts.tv_sec) * 10000000u +
                         static_cast<uint64_t>(ts.tv_nsec) / 100u;
  time->dwLowDateTime = static_cast<DWORD>(ticks);
  time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (qmbplat::Enter(qmbplat::Call::GetModuleFileNameW, "size=" + std::to_string(size))) return 0;
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // GetModuleHandleW hands out the address of the image buffer, so that address is accepted here
  // as the program's own module, just like null.
  const bool own_image = !s.image.empty() && module == reinterpret_cast<HMODULE>(s.image.data());
  if (module != nullptr && !own_image) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  const std::u16string path = ModulePathLocked(s);
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs room too. A path of 10 characters fits a size of 11 and returns 10; with
  // a size of 10 it is cut to 9 characters and a terminator, and the return value 10 equals the
  // size, which tells the caller it was cut.
  if (path.size() < size) {
    path.copy(buffer, path.size());
    buffer[path.size()] = 0;
    return static_cast<DWORD>(path.size());
  }
  path.copy(buffer, size - 1);
  buffer[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  qmbplat::Note(qmbplat::Call::GetModuleHandleW, name ? qmbplat::Utf8FromWide(name) : "(null)");
  if (name != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);  // the host layer knows no modules by name
    return nullptr;
  }
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return reinterpret_cast<HMODULE>(const_cast<uint8_t*>(ImageLocked(s)));
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  if (qmbplat::Enter(qmbplat::Call::GetTempPathW, "size=" + std::to_string(size))) return 0;
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  const std::u16string path = s.temp_path_set ? s.temp_path : HostTempPath();
  // The two results count differently: success returns the length without the terminator, a buffer
  // that is too small returns the size needed with it. For "/tmp/" a size of 6 returns 5, while a
  // size of 5 returns 6 and writes nothing.
  if (path.size() >= size || buffer == nullptr) return static_cast<DWORD>(path.size() + 1);
  path.copy(buffer, path.size());
  buffer[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

// Returns at once and only adds up the requested time, so waits in the code under test cost no
// real time.
void Sleep(DWORD milliseconds) {
  qmbplat::Note(qmbplat::Call::Sleep, std::to_string(milliseconds));
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.slept += milliseconds;
}

void OutputDebugStringA(LPCSTR text) {
  qmbplat::Note(qmbplat::Call::OutputDebugStringA, text ? text : "");
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (text) s.debug_output += text;
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT style) {
  qmbplat::Note(qmbplat::Call::MessageBoxA, text ? text : "");
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.boxes.push_back({text ? text : "", caption ? caption : "", style});
  return 1;  // IDOK
}

void ExitProcess(UINT exit_code) {
  qmbplat::Note(qmbplat::Call::ExitProcess, std::to_string(exit_code));
  qmbplat::ExitHook hook;
  int fd;
  {
    ProcessState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Copied under the lock but called after its release, so the hook may itself use calls that
    // take s.lock. A hook that doesn't return keeps the rest from running.
    hook = s.exit_hook;
    fd = s.exit_fd;
  }
  if (hook) hook(exit_code);
  if (fd >= 0) {
    unsigned char bytes[4];
    // Lowest byte first, whatever the host's byte order: 0x103 is sent as 03 01 00 00. The
    // descriptor carries all 32 bits, while a parent that waits in the usual way sees only the low
    // 8, here 3.
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<unsigned char>(exit_code >> (8 * k));
    ssize_t ignored = write(fd, bytes, sizeof bytes);
    (void)ignored;
  }
  // _exit skips the atexit handlers and the flushing of stdio, so buffered output would be lost
  // without this.
  fflush(nullptr);
  _exit(static_cast<int>(exit_code));
}

namespace qmbplat {

ProcessState& Process() {
  static ProcessState* state = new ProcessState;  // never destroyed
  return *state;
}

}  // namespace qmbplat
