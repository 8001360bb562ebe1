// The payload library under the host layer's scripted failures: every fallible call of an
// install (open included) fails in turn, and each run must end with an error, leave no handle, no
// heap block and nothing beside the setup file; the complete run installs the tree. Host only.
#include <gtest/gtest.h>

#include "support/fault_sweep.h"
#include "unit/payload/payload_fixture.h"

namespace paytest {
namespace {

// A small tree of every kind of item, so that a sweep stays short: a nested and an empty folder,
// a read-only file, an empty file, a file of two chunks.
Tree SmallTree() {
  Tree tree;
  tree.folders = {{"a"}, {"a/b"}, {"empty"}};
  tree.files = {{"a/b/two chunks.bin", NoiseBytes(65536 + 100, 3)},
                {"a/nothing", {}},
                {"read only.txt", CodeLikeBytes(300, 1), FILE_ATTRIBUTE_READONLY}};
  tree.product_name = "P";
  return tree;
}

void RemoveTree(const std::string& root) {
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (entry.is_directory()) continue;
    SetFileAttributesW(qmbtest::WidePath(entry.path()).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(qmbtest::WidePath(entry.path()).c_str());
  }
  std::filesystem::remove_all(root, ec);
}

void Sweep(const char* calls, bool with_manifest, bool existing_target) {
  TempDir dir;
  const Tree tree = SmallTree();
  qmbtest::SetupOptions options;
  options.with_manifest = with_manifest;
  const WString setup = WriteSetup(dir, tree, options);
  const std::string target = dir.File("target");
  DWORD got = 0;
  qmbtest::SweepOptions sweep;
  sweep.calls = calls;
  sweep.folder = dir.path();
  sweep.outputs = {"setup.exe", "target"};
  qmbtest::FaultSweep(
      sweep,
      [&] {
        RemoveTree(target);
        if (existing_target) std::filesystem::create_directory(target);
      },
      [&] {
        Payload* payload = nullptr;
        got = PayloadOpen(setup.c_str(), &payload);
        if (got == 0) {
          got = PayloadInstall(payload, qmbtest::WidePath(target).c_str(), nullptr);
          PayloadClose(payload);
        }
      },
      [&](const qmbtest::SweepRun& run) {
        qmbtest::PlatformReset();  // the checks' own calls must not meet the armed failure
        if (run.completed()) {
          ASSERT_EQ(got, 0u);
          if (with_manifest) {
            ExpectTree(tree, target);
          } else {
            EXPECT_EQ(Names(target).size(), tree.files.size());
          }
          return;
        }
        // Without a writer thread (no thread, semaphore or memory for its slots) the walk does
        // the work itself: the install succeeds all the same. Every other failure is an error.
        if (got == 0) {
          EXPECT_TRUE(run.Failed("CreateThread") || run.Failed("CreateSemaphoreW") ||
                      run.Failed("HeapAlloc"))
              << run.where();
          if (with_manifest) ExpectTree(tree, target);
          return;
        }
        if (run.Failed("HeapAlloc")) {
          EXPECT_EQ(got, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << run.where();
        }
        // The target as it was: absent, or the empty folder it was.
        if (existing_target) {
          EXPECT_TRUE(Names(target).empty()) << run.where();
          EXPECT_TRUE(std::filesystem::is_directory(target)) << run.where();
        } else {
          EXPECT_FALSE(std::filesystem::exists(target)) << run.where();
        }
      });
  RemoveTree(target);
}

TEST(PayloadFaults, EveryFailingCallOfAnInstallLeavesNothing) { Sweep("*", true, false); }
TEST(PayloadFaults, EveryFailingCallOverAnEmptyTargetLeavesItEmpty) { Sweep("*", true, true); }
TEST(PayloadFaults, EveryFailingCallWithoutAManifestLeavesNothing) { Sweep("*", false, false); }

// Reads cut short anywhere: the same bytes come out whatever the cut.
TEST(PayloadFaults, ShortReadsChangeNothing) {
  TempDir dir;
  const Tree tree = SmallTree();
  const WString setup = WriteSetup(dir, tree);
  for (DWORD limit : {1u, 7u, 4096u}) {
    qmbtest::PlatformReset();
    qmbtest::LimitRead(limit);
    Payload* payload = nullptr;
    ASSERT_EQ(PayloadOpen(setup.c_str(), &payload), 0u) << limit;
    EXPECT_EQ(PayloadInstall(payload, dir.Wide("t" + std::to_string(limit)).c_str(), nullptr), 0u)
        << limit;
    PayloadClose(payload);
    qmbtest::LimitRead(qmbtest::kNoLimit);
    ExpectTree(tree, dir.File("t" + std::to_string(limit)));
    RemoveTree(dir.File("t" + std::to_string(limit)));
  }
}

}  // namespace
}  // namespace paytest
