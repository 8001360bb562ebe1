// The fault sweep over the host layer: a scenario runs with its N-th fallible call failing, for
// N = 1, 2, ... until a run completes without a failure. After every run the sweep checks what
// any run must leave: no handle, heap block or mapped view that the run took and kept, and no
// stray file in the scenario's folder; the scenario's own check then judges the result (the right
// error for the call that failed). Host build only (the test controls of platform/test/).
//
//   qmbtest::FaultSweep(options, arrange, act, check)   the scenario runs in this process
//   qmbtest::FaultSweepRuns(options, run, check)        `run` runs it anywhere (a child process)
//                                                       and reports what it saw
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qmb_platform_test.h"
#include "qmb_test_cmdline.h"
#include "qmb_test_heap.h"

namespace qmbtest {

struct SweepRun;

struct SweepOptions {
  const char* calls = "*";          // the calls counted: "*" every fallible call, or one name
  DWORD error = ERROR_GEN_FAILURE;  // what the failing call gives
  // A folder checked after each run: every file in it must be one of `outputs` (the scenario's
  // inputs and results) or one that the run handed to the system for deletion at its next start
  // (MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT), which the sweep then deletes as that start
  // would. Empty: no folder is checked.
  std::string folder;
  std::set<std::string> outputs;
  // A file that the scenario's own rules let this one run leave behind (may be null).
  std::function<bool(const SweepRun& run, const std::string& file_name)> may_leave;
  unsigned min_failing_runs = 1;  // runs with a failure that must come before the complete one
};

// The failure that a run is to arm: PlatformReset, then call `nth` of `calls` fails.
struct SweepFault {
  const char* calls;
  unsigned nth;
  DWORD error;
  void Arm() const {
    PlatformReset();
    FailCall(calls, nth, error);
  }
};

// What a run saw: its call log, and how many handles, heap blocks and views it left held that it
// did not hold at its start.
struct SweepObservation {
  std::vector<CallRecord> log;
  long handles_left = 0;
  long blocks_left = 0;
  long views_left = 0;
};

// One run, as the scenario's check sees it.
struct SweepRun {
  unsigned n = 0;
  std::string failed;  // the call that failed in this run; empty for the complete run
  std::string detail;  // that call's detail in the log
  std::vector<CallRecord> log;
  size_t at = 0;  // that call's place in the log

  bool completed() const { return failed.empty(); }
  std::string where() const {
    return "call " + std::to_string(n) + (failed.empty() ? " (none failed)" : " (" + failed + ")");
  }
  // Whether the call that failed in this run has that name.
  bool Failed(const char* function) const { return failed == function; }
};

namespace sweep_detail {

// The paths handed over for deletion at the next start: "<path> -> (none) <flags>" in the log.
inline std::set<std::string> HandedOver(const std::vector<CallRecord>& log) {
  std::set<std::string> paths;
  for (const CallRecord& r : log) {
    if (r.function != "MoveFileExW" || r.injected) continue;
    const std::string marker = " -> (none) ";
    const size_t arrow = r.detail.find(marker);
    if (arrow == std::string::npos) continue;
    const unsigned long flags = std::stoul(r.detail.substr(arrow + marker.size()));
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) paths.insert(r.detail.substr(0, arrow));
  }
  return paths;
}

inline void CheckFolder(const SweepOptions& options, const SweepRun& run) {
  namespace fs = std::filesystem;
  if (options.folder.empty()) return;
  const std::set<std::string> handed_over = HandedOver(run.log);
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(options.folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (options.outputs.count(name)) continue;
    if (options.may_leave && options.may_leave(run, name)) continue;
    const bool pending = std::any_of(handed_over.begin(), handed_over.end(), [&](auto& path) {
      std::error_code same_ec;
      return fs::equivalent(path, entry.path(), same_ec);
    });
    if (pending) {
      fs::remove(entry.path(), ec);  // as the system's next start would
      continue;
    }
    ADD_FAILURE() << run.where() << " left the stray file " << entry.path().string();
  }
}

}  // namespace sweep_detail

// Runs `run` for N = 1, 2, ... and checks each run as the head of this file says, until a run
// completes without a failure; returns the number of runs. Stops early at a fatal failure.
inline unsigned FaultSweepRuns(const SweepOptions& options,
                               const std::function<SweepObservation(const SweepFault&)>& run,
                               const std::function<void(const SweepRun&)>& check) {
  constexpr unsigned kMaxRuns = 100000;  // a scenario that never completes ends here
  for (unsigned n = 1; n <= kMaxRuns; ++n) {
    SweepObservation seen = run(SweepFault{options.calls, n, options.error});
    SweepRun r;
    r.n = n;
    r.log = std::move(seen.log);
    const auto hit = std::find_if(r.log.begin(), r.log.end(),
                                  [](const CallRecord& record) { return record.injected; });
    if (hit != r.log.end()) {
      r.failed = hit->function;
      r.detail = hit->detail;
      r.at = static_cast<size_t>(hit - r.log.begin());
    }
    EXPECT_EQ(0, seen.handles_left) << r.where() << ": handles left open";
    EXPECT_EQ(0, seen.blocks_left) << r.where() << ": heap blocks left";
    // A view whose UnmapViewOfFile failed stays mapped: nothing else could release it.
    EXPECT_EQ(r.Failed("UnmapViewOfFile") ? 1 : 0, seen.views_left)
        << r.where() << ": views left mapped";
    sweep_detail::CheckFolder(options, r);
    check(r);
    if (::testing::Test::HasFatalFailure()) return n;
    if (r.completed()) {
      EXPECT_GT(n, options.min_failing_runs) << "the scenario completed too soon";
      return n;
    }
  }
  ADD_FAILURE() << "no run completed in " << kMaxRuns << " runs";
  return kMaxRuns;
}

// The sweep over a scenario in this process: `arrange` (may be null) prepares each run before the
// failure is armed, `act` runs the code under test, `check` judges the result.
inline unsigned FaultSweep(const SweepOptions& options, const std::function<void()>& arrange,
                           const std::function<void()>& act,
                           const std::function<void(const SweepRun&)>& check) {
  return FaultSweepRuns(
      options,
      [&](const SweepFault& fault) {
        if (arrange) arrange();
        const size_t handles = OpenHandleCount(), blocks = HeapBlockCount(),
                     views = MappedViewCount();
        fault.Arm();
        act();
        SweepObservation seen;
        seen.log = CallLog();
        seen.handles_left = static_cast<long>(OpenHandleCount()) - static_cast<long>(handles);
        seen.blocks_left = static_cast<long>(HeapBlockCount()) - static_cast<long>(blocks);
        seen.views_left = static_cast<long>(MappedViewCount()) - static_cast<long>(views);
        return seen;
      },
      check);
}

}  // namespace qmbtest
