// Host Win32 layer: the process calls of the launch sequence (ids, tick count, system time,
// module path and image, temporary directory, Sleep, debugger output, message box, ExitProcess)
// and their test controls (qmb_test_process.h). Every value can be set by a test; unset ones come
// from the host.
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "internal.h"
#include "qmb_test_process.h"

namespace {

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;  // 1970-01-01 in 100 ns units

struct ProcessState {
  std::mutex lock;
  bool process_id_set = false, thread_id_set = false, ticks_set = false, time_set = false;
  DWORD process_id = 0, thread_id = 0, ticks = 0;
  FILETIME time = {};
  bool module_path_set = false;
  std::u16string module_path;
  bool image_set = false;
  std::vector<uint8_t> image;   // what GetModuleHandleW(null) points at
  std::u16string image_source;  // the module path the default image was read from
  bool image_read = false;
  bool temp_path_set = false;
  std::u16string temp_path;
  std::string debug_output;
  std::vector<qmbtest::MessageBoxRecord> boxes;
  unsigned long long slept = 0;
  qmbtest::ExitHook exit_hook = nullptr;
  int exit_fd = -1;
};

ProcessState& State() {
  static ProcessState* state = new ProcessState;  // never destroyed
  return *state;
}

std::u16string HostExecutablePath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? qmbtest::WideFromUtf8(std::string(buf, static_cast<size_t>(n))) : u"";
}

std::u16string ModulePathLocked(ProcessState& s) {
  if (!s.module_path_set) {
    s.module_path = HostExecutablePath();
    s.module_path_set = true;
  }
  return s.module_path;
}

std::u16string HostTempPath() {
  const char* dir = getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return qmbtest::WideFromUtf8(path);
}

// The image buffer: the test's bytes, or the module file's first bytes, padded with zeros.
const uint8_t* ImageLocked(ProcessState& s) {
  if (!s.image_set) {
    const std::u16string path = ModulePathLocked(s);
    if (!s.image_read || s.image_source != path) {
      s.image.assign(qmbtest::kModuleImageSize, 0);
      std::ifstream in(qmbtest::Utf8FromWide(path.c_str()), std::ios::binary);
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
  const uint64_t ticks = kUnixEpochAsFileTime + static_cast<uint64_t>(ts.tv_sec) * 10000000u +
                         static_cast<uint64_t>(ts.tv_nsec) / 100u;
  time->dwLowDateTime = static_cast<DWORD>(ticks);
  time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (qmbplat::Enter("GetModuleFileNameW", "size=" + std::to_string(size))) return 0;
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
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
  qmbplat::Note("GetModuleHandleW", name ? qmbtest::Utf8FromWide(name) : "(null)");
  if (name != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);  // the host layer knows no modules by name
    return nullptr;
  }
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return reinterpret_cast<HMODULE>(const_cast<uint8_t*>(ImageLocked(s)));
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  if (qmbplat::Enter("GetTempPathW", "size=" + std::to_string(size))) return 0;
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  const std::u16string path = s.temp_path_set ? s.temp_path : HostTempPath();
  if (path.size() >= size || buffer == nullptr) return static_cast<DWORD>(path.size() + 1);
  path.copy(buffer, path.size());
  buffer[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

void Sleep(DWORD milliseconds) {
  qmbplat::Note("Sleep", std::to_string(milliseconds));
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.slept += milliseconds;
}

void OutputDebugStringA(LPCSTR text) {
  qmbplat::Note("OutputDebugStringA", text ? text : "");
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (text) s.debug_output += text;
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT style) {
  qmbplat::Note("MessageBoxA", text ? text : "");
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.boxes.push_back({text ? text : "", caption ? caption : "", style});
  return 1;  // IDOK
}

void ExitProcess(UINT exit_code) {
  qmbplat::Note("ExitProcess", std::to_string(exit_code));
  qmbtest::ExitHook hook;
  int fd;
  {
    ProcessState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    hook = s.exit_hook;
    fd = s.exit_fd;
  }
  if (hook) hook(exit_code);
  if (fd >= 0) {
    unsigned char bytes[4];
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<unsigned char>(exit_code >> (8 * k));
    ssize_t ignored = write(fd, bytes, sizeof bytes);
    (void)ignored;
  }
  fflush(nullptr);
  _exit(static_cast<int>(exit_code));
}

namespace qmbtest {

void SetProcessId(DWORD id) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().process_id = id;
  State().process_id_set = true;
}

void SetThreadId(DWORD id) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().thread_id = id;
  State().thread_id_set = true;
}

void SetTickCount(DWORD ticks) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().ticks = ticks;
  State().ticks_set = true;
}

void SetSystemTime(const FILETIME& time) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().time = time;
  State().time_set = true;
}

void SetModulePath(const std::u16string& path) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().module_path = path;
  State().module_path_set = true;
}

void SetModuleImage(const std::vector<uint8_t>& image) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.image = image;
  if (s.image.size() < kModuleImageSize) s.image.resize(kModuleImageSize, 0);
  s.image_set = true;
}

void SetTempPath(const std::u16string& path) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().temp_path = path;
  State().temp_path_set = true;
}

std::string DebugOutput() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().debug_output;
}

std::vector<MessageBoxRecord> MessageBoxes() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().boxes;
}

unsigned long long SleptMilliseconds() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().slept;
}

void SetExitHook(ExitHook hook) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().exit_hook = hook;
}

void SetExitCodeDescriptor(int fd) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().exit_fd = fd;
}

void ResetProcessState() {
  ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.process_id_set = s.thread_id_set = s.ticks_set = s.time_set = false;
  s.module_path_set = false;
  s.module_path.clear();
  s.image_set = false;
  s.image_read = false;
  s.image.clear();
  s.image_source.clear();
  s.temp_path_set = false;
  s.temp_path.clear();
  s.debug_output.clear();
  s.boxes.clear();
  s.slept = 0;
  s.exit_hook = nullptr;
  s.exit_fd = -1;
}

}  // namespace qmbtest
