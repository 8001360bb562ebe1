// Test controls of the host Win32 layer (qmb_platform_test.h): the watch over the call table that
// counts and logs every call and fails the scripted ones, the read and write limits, and the
// layer's handle count, errno table and path conversions for tests. Linking this file installs
// the watch before main runs.
#include <map>
#include <mutex>
#include <stdexcept>

#include "internal.h"
#include "qmb_platform_test.h"

namespace {

using qmbplat::Call;

// Counts and logs the calls the host layer reports and fails those a test has scripted. A static
// initialiser installs the watch; after that WatchEnter receives the calls that can fail and
// WatchNote those that are only recorded. FailCall adds rules to the single Control object, and
// WatchEnter compares them with its running counts. Those counts start at the last PlatformReset,
// not at FailCall, so calls made in between shift which one is the nth.
struct FaultRule {
  bool any;  // "*": every fallible call counts
  Call call;
  unsigned first;
  unsigned last;
  DWORD error;
};

// counts has one slot per Call, while fallible_calls numbers the WatchEnter calls of every kind in
// one sequence for the "*" rules.
struct Control {
  std::recursive_mutex lock;
  std::vector<FaultRule> rules;
  unsigned counts[qmbplat::kCallCount] = {};
  unsigned fallible_calls = 0;
  std::vector<qmbtest::CallRecord> log;
  bool logging = true;
};

Control& State() {
  static Control* control = new Control;  // never destroyed: atexit order must not matter
  return *control;
}

// The row named `function`, or a refusal.
Call Row(const char* function, const char* control) {
  static const std::map<std::string, Call>* rows = [] {
    auto* map = new std::map<std::string, Call>;
    for (unsigned i = 0; i < qmbplat::kCallCount; ++i) {
      (*map)[qmbplat::CallName(static_cast<Call>(i))] = static_cast<Call>(i);
    }
    return map;
  }();
  const auto it = rows->find(function == nullptr ? "" : function);
  if (it == rows->end()) {
    throw std::invalid_argument(std::string(control) + ": the host layer has no call named \"" +
                                (function ? function : "(null)") + "\"");
  }
  return it->second;
}

bool WatchEnter(Call call, const std::string& detail) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Counting comes before the rules, so numbers start at 1 and a call that is made to fail still
  // uses up its number.
  const unsigned nth = ++c.counts[static_cast<unsigned>(call)];
  const unsigned any = ++c.fallible_calls;
  const FaultRule* hit = nullptr;
  for (const FaultRule& rule : c.rules) {
    // A rule for another call gets 0, which never matches because FailCall stores no rule with
    // first at 0.
    const unsigned n = rule.any ? any : rule.call == call ? nth : 0;
    if (n >= rule.first && n <= rule.last) {
      hit = &rule;
      // Where rules overlap, the one added first decides the error.
      break;
    }
  }
  if (c.logging) c.log.push_back({qmbplat::CallName(call), detail, hit != nullptr});
  if (hit == nullptr) return false;
  // Set after the log entry is made, so that logging cannot disturb the scripted error.
  SetLastError(hit->error);
  return true;
}

void WatchNote(Call call, const std::string& detail) {
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // fallible_calls is left alone, so these calls do not shift the numbering that "*" rules use.
  ++c.counts[static_cast<unsigned>(call)];
  if (c.logging) c.log.push_back({qmbplat::CallName(call), detail, false});
}

const qmbplat::Watch kWatch = {&WatchEnter, &WatchNote};
// The comma expression makes SetWatch run while statics are initialised; the bool only gives it a
// place to run.
const bool g_installed = (qmbplat::SetWatch(&kWatch), true);

static_assert(qmbtest::kNoLimit == qmbplat::kNoLimit, "one value for no limit");

}  // namespace

namespace qmbtest {

void PlatformReset() {
  (void)g_installed;
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  c.rules.clear();
  for (unsigned& count : c.counts) count = 0;
  c.fallible_calls = 0;
  c.log.clear();
  c.logging = true;
  qmbplat::SetReadLimit(kNoLimit);
  qmbplat::SetWriteLimit(kNoLimit);
}

void FailCall(const char* function, unsigned nth, DWORD error, unsigned times) {
  const bool any = function != nullptr && std::string(function) == "*";
  // With "*", kCount merely fills the field: WatchEnter tests rule.any first and never compares
  // it.
  const Call call = any ? Call::kCount : Row(function, "FailCall");
  if (!any && !qmbplat::CallIsFallible(call)) {
    throw std::invalid_argument(std::string("FailCall: ") + function +
                                " never fails by script in the host layer");
  }
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // The name has been checked by now, so a bad one throws even when nothing would be scripted.
  if (nth == 0 || times == 0) return;
  // The range is inclusive: nth 3 with times 2 stores 3 to 4, so the third and fourth calls fail
  // and the fifth goes through.
  c.rules.push_back({any, call, nth, nth + times - 1, error});
}

void LimitRead(DWORD bytes) { qmbplat::SetReadLimit(bytes); }
void LimitWrite(DWORD bytes) { qmbplat::SetWriteLimit(bytes); }
// Counting and scripted failures carry on while logging is off.
void SetCallLogging(bool on) { State().logging = on; }
// This is the live log, not a copy: logged calls extend it and PlatformReset empties it.
const std::vector<CallRecord>& CallLog() { return State().log; }

unsigned CallCount(const char* function) {
  // An unknown name throws, so a misspelling cannot pass for a call that was never made.
  const Call call = Row(function, "CallCount");
  Control& c = State();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  return c.counts[static_cast<unsigned>(call)];
}

size_t OpenHandleCount() { return qmbplat::HandleCount(); }

DWORD Win32ErrorFromErrno(int error_number) { return qmbplat::Win32ErrorFromErrno(error_number); }
std::string Utf8FromWide(const WCHAR* text) { return qmbplat::Utf8FromWide(text); }
std::u16string WideFromUtf8(const std::string& text) { return qmbplat::WideFromUtf8(text); }

}  // namespace qmbtest
