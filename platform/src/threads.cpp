// Host Win32 layer: threads over std::thread and counting semaphores over a mutex and a condition
// variable. WaitForSingleObject waits without a time limit only (INFINITE): for a semaphore until
// its count is above zero, for a thread until it has ended (its exit code is not kept).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal.h"

namespace {

// Runs thread routines on std::thread and builds counting semaphores from a mutex, a condition
// variable and a count, both handed out as handles to a common Object base. ReleaseSemaphore
// raises the count and wakes the waiters; WaitForSingleObject takes one from the count or joins
// the thread. Destroying a ThreadObject joins a thread that was not waited for, because destroying
// a joinable std::thread ends the whole process.
struct ThreadObject : qmbplat::Object {
  std::thread thread;
  ~ThreadObject() override {
    if (thread.joinable()) thread.join();
  }
};

// Under lock, count stays within 0 and maximum; changed is signalled when count rises.
struct SemaphoreObject : qmbplat::Object {
  std::mutex lock;
  std::condition_variable changed;
  LONG count = 0;
  LONG maximum = 0;
};

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id) {
  if (qmbplat::Enter(qmbplat::Call::CreateThread, "")) return nullptr;
  // The std::thread runs as soon as it is constructed, so creation flags such as a suspended start
  // are refused.
  if (start == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ThreadObject* object = new ThreadObject;
  object->thread = std::thread([start, parameter] { start(parameter); });
  if (thread_id != nullptr) *thread_id = 1;
  return qmbplat::HandleAdd(object);
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCWSTR name) {
  if (qmbplat::Enter(qmbplat::Call::CreateSemaphoreW, "")) return nullptr;
  if (name != nullptr || maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SemaphoreObject* object = new SemaphoreObject;
  object->count = initial;
  object->maximum = maximum;
  return qmbplat::HandleAdd(object);
}

BOOL ReleaseSemaphore(HANDLE handle, LONG count, LPLONG previous) {
  qmbplat::Note(qmbplat::Call::ReleaseSemaphore, "");
  SemaphoreObject* s = qmbplat::HandleAs<SemaphoreObject>(handle);
  if (s == nullptr || count <= 0) {
    SetLastError(s == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(s->lock);
  // Subtracting avoids the overflow that adding could cause. With maximum 5 and count 3, releasing
  // 3 exceeds the 2 left and is refused whole.
  if (count > s->maximum - s->count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previous != nullptr) *previous = s->count;
  s->count += count;
  // One release may admit several waiters; those that find the count back at zero sleep again.
  s->changed.notify_all();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  qmbplat::Note(qmbplat::Call::WaitForSingleObject, "");
  if (milliseconds != INFINITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  qmbplat::Object* object = qmbplat::HandleGet(handle);
  if (SemaphoreObject* s = dynamic_cast<SemaphoreObject*>(object)) {
    std::unique_lock<std::mutex> guard(s->lock);
    // The wait gives up the lock while asleep, letting ReleaseSemaphore in, and holds it again on
    // return, so the decrement cannot go below zero.
    s->changed.wait(guard, [s] { return s->count > 0; });
    --s->count;
    return WAIT_OBJECT_0;
  }
  if (ThreadObject* t = dynamic_cast<ThreadObject*>(object)) {
    // Joining twice would throw, so a later wait on a joined thread just succeeds.
    if (t->thread.joinable()) t->thread.join();
    return WAIT_OBJECT_0;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}
