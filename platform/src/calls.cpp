// Host Win32 layer: the names of the call table (calls.h) and the hook that the test controls
// install. Nothing is installed in a program that does not link the controls.
#include "calls.h"

#include <atomic>

namespace qmbplat {
namespace {

struct Row {
  const char* name;
  bool fallible;
};

#define QMB_CALL_FALLIBLE(name) {#name, true},
#define QMB_CALL_NOTED(name) {#name, false},
constexpr Row kRows[] = {QMB_PLATFORM_CALLS(QMB_CALL_FALLIBLE, QMB_CALL_NOTED)};
#undef QMB_CALL_FALLIBLE
#undef QMB_CALL_NOTED
static_assert(sizeof kRows / sizeof kRows[0] == kCallCount, "one row per call");

std::atomic<const Watch*> g_watch{nullptr};

}  // namespace

const char* CallName(Call call) { return kRows[static_cast<unsigned>(call)].name; }
bool CallIsFallible(Call call) { return kRows[static_cast<unsigned>(call)].fallible; }

bool Enter(Call call, const std::string& detail) {
  const Watch* watch = g_watch.load(std::memory_order_acquire);
  return watch != nullptr && watch->enter(call, detail);
}

void Note(Call call, const std::string& detail) {
  const Watch* watch = g_watch.load(std::memory_order_acquire);
  if (watch != nullptr) watch->note(call, detail);
}

void SetWatch(const Watch* watch) { g_watch.store(watch, std::memory_order_release); }

}  // namespace qmbplat
