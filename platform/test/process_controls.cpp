// Test controls of the host layer's process calls (qmb_test_process.h): the values that stand in
// for the host's own, and what the process showed.
#include "qmb_test_process.h"
#include "state.h"

namespace qmbtest {
namespace {

// Each control below takes this state's lock for its whole body. It is a std::mutex, which is not
// recursive, so a control must not call another one while it holds the guard.
qmbplat::ProcessState& State() { return qmbplat::Process(); }

// The test header declares its own copy of the constant and of the hook type, so a change on one
// side only stops the build here.
static_assert(kModuleImageSize == qmbplat::kModuleImageSize, "one image size");
static_assert(std::is_same_v<ExitHook, qmbplat::ExitHook>, "one hook type");

}  // namespace

void SetProcessId(DWORD id) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().process_id = id;
  // The flag, not the value, marks the id as set, so 0 can be scripted too.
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
  qmbplat::ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.image = image;
  // A short image is padded with zeros, a longer one kept whole: 0x200 bytes become 0x1000, while
  // 0x1800 stay 0x1800.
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
  // The copy is made before the guard is released, so later output does not change the caller's
  // string.
  return State().debug_output;
}

std::vector<MessageBoxRecord> MessageBoxes() {
  std::lock_guard<std::mutex> guard(State().lock);
  std::vector<MessageBoxRecord> boxes;
  for (const qmbplat::MessageBoxRecord& b : State().boxes) {
    boxes.push_back({b.text, b.caption, b.style});
  }
  return boxes;
}

unsigned long long SleptMilliseconds() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().slept;
}

void SetExitHook(ExitHook hook) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().exit_hook = hook;
}

// Only the number is stored: the caller keeps the descriptor open until ExitProcess and closes it
// itself, as a reset does not.
void SetExitCodeDescriptor(int fd) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().exit_fd = fd;
}

void ResetProcessState() {
  qmbplat::ProcessState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Clearing the flags is enough here; the old numbers and time stay behind them until the next
  // setter overwrites them.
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
  // -1 means no descriptor, since 0 is a valid one.
  s.exit_fd = -1;
}

}  // namespace qmbtest
