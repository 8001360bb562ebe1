// The container reader over the host layer's scripted platform: which calls it makes and in what
// order, short reads and writes, failing calls one by one (a fault sweep that checks the result
// of every run and what it left), and a 4 GiB extraction in constant memory.
// Host build only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "container/extract.h"
#include "container_fixture.h"
#include "qmb_platform_test.h"
#include "qmb_test_heap.h"
#include "support/fault_sweep.h"

namespace ctrtest {
namespace {

using qmbtest::CallCount;
using qmbtest::CallLog;

constexpr DWORD kInjected = 1117;  // ERROR_IO_DEVICE: a number no step of the reader makes itself
constexpr uint64_t kFirstId = 0x1111111122222222ull;
constexpr uint64_t kWantedId = 0x3333333344444444ull;
constexpr DWORD Low(uint64_t id) { return static_cast<DWORD>(id); }
constexpr DWORD High(uint64_t id) { return static_cast<DWORD>(id >> 32); }

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmbtest::PlatformReset();
    handles_ = qmbtest::OpenHandleCount();
    blocks_ = qmbtest::HeapBlockCount();
  }
  void TearDown() override {
    qmbtest::PlatformReset();
    EXPECT_EQ(handles_, qmbtest::OpenHandleCount());
    EXPECT_EQ(blocks_, qmbtest::HeapBlockCount());
  }
  WString Put(const Bytes& bytes, size_t offset = 0) {
    Bytes file(offset, 0x5A);
    file.insert(file.end(), bytes.begin(), bytes.end());
    EXPECT_TRUE(WriteBytes(dir_.File("c.bin"), file));
    return dir_.Wide("c.bin");
  }
  DWORD Extract(const WString& container, uint64_t id, DWORD offset = 0) {
    return ExtractEngine(container.c_str(), offset, Low(id), High(id), out_path().c_str());
  }
  WString out_path() const { return dir_.Wide("out.dll"); }
  Bytes out_bytes() const { return ReadBytes(dir_.File("out.dll")); }
  // Position of the first logged call of `function` (with `detail` when given), or -1.
  static int Position(const char* function, const std::string& detail = "") {
    const auto& log = CallLog();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].function == function && (detail.empty() || log[i].detail == detail))
        return static_cast<int>(i);
    }
    return -1;
  }

  TempDir dir_;
  size_t handles_ = 0;
  size_t blocks_ = 0;
};

TEST_F(FaultTest, OffsetZeroMakesNoSeekAndOtherOffsetsOne) {
  const Bytes container = MakeContainer({{kWantedId, TextBytes(100, 1)}});
  ASSERT_EQ(0u, Extract(Put(container), kWantedId));
  EXPECT_EQ(0u, CallCount("SetFilePointer"));
  qmbtest::PlatformReset();
  ASSERT_EQ(0u, Extract(Put(container, 777), kWantedId, 777));
  EXPECT_EQ(1u, CallCount("SetFilePointer"));
  EXPECT_EQ(1, std::count_if(CallLog().begin(), CallLog().end(), [](const qmbtest::CallRecord& r) {
              return r.function == "SetFilePointer" && r.detail == "777";
            }));
}

TEST_F(FaultTest, ARefillThatFailsAfterSomeBytesDeliversThem) {
  const Bytes container = MakeContainer({{kWantedId, NoiseBytes(100000, 2)}});
  const WString path = Put(container);
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  FileBuffer in = {file, static_cast<BYTE*>(MemAlloc(READER_BUFFER_SIZE)), nullptr, nullptr,
                   nullptr};
  in.Cursor = in.End = in.Base;
  in.Limit = in.Base + READER_BUFFER_SIZE;

  qmbtest::LimitRead(100);
  qmbtest::FailCall("ReadFile", 2, kInjected);  // the second read of the first fill fails
  EXPECT_EQ(kInjected, InputFill(&in));
  EXPECT_EQ(100, in.End - in.Base);
  Bytes got(150);
  EXPECT_EQ(0u, InputRead(&in, 100, got.data()));       // the 100 bytes that came
  EXPECT_EQ(0u, InputRead(&in, 50, got.data() + 100));  // a refill that works again
  EXPECT_EQ(Bytes(container.begin(), container.begin() + 150), got);

  qmbtest::FailCall("ReadFile", 1, kInjected, 1000);  // from now on every read fails
  in.Cursor = in.End;
  EXPECT_EQ(kInjected, InputRead(&in, 1, got.data()));  // a refill with nothing: its error
  ContainerReader holder = {};
  holder.InputBuffer = in;
  DecoderSource source = {&DecoderPull, &holder};
  const BYTE* block = nullptr;
  DWORD size = 0;
  EXPECT_EQ(1u, DecoderPull(&source, &block, &size));  // the pull knows only "no input"
  EXPECT_EQ(0u, FileBufferRelease(&holder.InputBuffer));
  EXPECT_EQ(INVALID_HANDLE_VALUE, holder.InputBuffer.File);
  EXPECT_EQ(nullptr, holder.InputBuffer.Base);
  EXPECT_EQ(0u, FileBufferRelease(&holder.InputBuffer));

  // Through ReaderOpen: 40 bytes, then failing reads.
  qmbtest::PlatformReset();
  qmbtest::LimitRead(40);
  qmbtest::FailCall("ReadFile", 2, kInjected, 1000);
  ContainerReader* reader = ReaderCreate();
  EXPECT_EQ(kInjected, ReaderOpen(reader, path.c_str(), 0));
  ReaderDestroy(reader);
  // Short reads of 40 alone are no failure.
  qmbtest::PlatformReset();
  qmbtest::LimitRead(40);
  EXPECT_EQ(0u, Extract(path, kWantedId));
}

TEST_F(FaultTest, ShortReadsOfEverySizeGiveTheSameFile) {
  const Bytes data = NoiseBytes(90000, 3);
  const Bytes container = MakeContainer({{kFirstId, TextBytes(50000, 4)}, {kWantedId, data}});
  const WString path = Put(container, 3);
  std::vector<DWORD> sizes;
  for (DWORD size = 1; size <= 80; ++size) sizes.push_back(size);
  for (DWORD size : {100u, 255u, 4095u, 4096u, 4097u, 65535u, 65536u}) sizes.push_back(size);
  for (DWORD size : sizes) {
    qmbtest::PlatformReset();
    qmbtest::SetCallLogging(false);
    qmbtest::LimitRead(size);
    ASSERT_EQ(0u, Extract(path, kWantedId, 3)) << "reads of " << size;
    ASSERT_EQ(data, out_bytes()) << "reads of " << size;
  }
}

TEST_F(FaultTest, WritesOfPartsOfABlockAndWritesOfNothing) {
  const Bytes data = NoiseBytes(150000, 5);
  const WString path = Put(MakeContainer({{kWantedId, data}}));
  qmbtest::LimitWrite(1000);
  ASSERT_EQ(0u, Extract(path, kWantedId));
  EXPECT_EQ(data, out_bytes());
  unsigned calls = 0;  // each 64 KiB chunk in pieces of 1000 bytes and a last, shorter one
  for (size_t left = data.size(); left > 0; left -= std::min<size_t>(left, 65536)) {
    calls += static_cast<unsigned>((std::min<size_t>(left, 65536) + 999) / 1000);
  }
  EXPECT_EQ(calls, CallCount("WriteFile"));
  qmbtest::PlatformReset();
  qmbtest::LimitWrite(0);
  EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_DISK_FULL), Extract(path, kWantedId));
  EXPECT_EQ(1u, CallCount("WriteFile"));
  qmbtest::PlatformReset();
  qmbtest::FailCall("WriteFile", 2, kInjected);
  EXPECT_EQ(kInjected, Extract(path, kWantedId));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 65536), out_bytes());
}

TEST_F(FaultTest, OneChunkPer64KiBAndNoneForAnEmptyEntry) {
  for (auto [size, writes] : {std::pair{size_t{0}, 0u}, {size_t{65536}, 1u}, {size_t{65537}, 2u}}) {
    const WString path =
        Put(MakeContainer({{kFirstId, NoiseBytes(size, 6)}, {kWantedId, NoiseBytes(size, 7)}}));
    qmbtest::PlatformReset();
    ASSERT_EQ(0u, Extract(path, kWantedId));
    EXPECT_EQ(writes, CallCount("WriteFile")) << size;
    EXPECT_EQ(size, out_bytes().size());
  }
}

TEST_F(FaultTest, TheFileIsStampedBeforeClosingAndGetsItsAttributesAfter) {
  const Bytes container = MakeContainer(
      {{kWantedId, TextBytes(1000, 8), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM}});
  const WString path = Put(container);
  // Something at the output path first: it is cleared and deleted before the new file is made.
  ASSERT_TRUE(WriteBytes(dir_.File("out.dll"), TextBytes(10, 1)));
  ASSERT_TRUE(
      SetFileAttributesW(out_path().c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  qmbtest::PlatformReset();
  ASSERT_EQ(0u, Extract(path, kWantedId));

  const std::string out = dir_.File("out.dll");
  std::vector<std::string> calls;
  for (const auto& record : CallLog()) {
    if (record.detail.rfind(out, 0) == 0 || record.function == "WriteFile" ||
        record.function == "SetFileTime" || record.function == "CloseHandle" ||
        record.function == "GetFileInformationByHandle") {
      calls.push_back(record.function +
                      (record.detail.size() > out.size() ? record.detail.substr(out.size()) : ""));
    }
  }
  // The old file's names are counted (one: its bits may be cleared) before it goes. The container
  // file's close comes from ReaderDestroy; then the written file is read once for its checksum.
  const std::vector<std::string> expected = {"GetFileAttributesW",
                                             "CreateFileW",
                                             "GetFileInformationByHandle",
                                             "CloseHandle",
                                             "SetFileAttributesW 2",
                                             "DeleteFileW",
                                             "CreateFileW",
                                             "WriteFile",
                                             "SetFileTime",
                                             "CloseHandle",
                                             "SetFileAttributesW 5",
                                             "CloseHandle",
                                             "CreateFileW",
                                             "CloseHandle"};
  EXPECT_EQ(expected, calls);
  EXPECT_EQ(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM,
            GetFileAttributesW(out_path().c_str()));
}

TEST_F(FaultTest, AnOldFileThatCannotBeDeletedIsReportedAndKept) {
  const WString path = Put(MakeContainer({{kWantedId, TextBytes(1000, 9)}}));
  const Bytes old = TextBytes(10, 2);
  ASSERT_TRUE(WriteBytes(dir_.File("out.dll"), old));
  qmbtest::FailCall("DeleteFileW", 1, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), Extract(path, kWantedId));
  EXPECT_EQ(old, out_bytes());
}

// The n-th fallible platform call fails, for n = 1, 2, ... until a run passes untouched. Each run
// must give the failing call's error or the reader's own number for it, and release everything.
void Sweep(const TempDir& dir, const std::function<void()>& before,
           const std::function<DWORD()>& run, const Bytes& expected,
           const std::function<Bytes()>& result) {
  const std::set<std::string> ignored = {"GetFileAttributesW", "SetFileAttributesW", "SetFileTime"};
  const std::set<DWORD> own = {ERROR_NOT_ENOUGH_MEMORY, ERROR_READ_FAULT, ERROR_FILE_EXISTS};
  qmbtest::SweepOptions options;
  options.error = kInjected;
  options.folder = dir.path();
  options.outputs = {"c.bin", "out.dll"};
  options.min_failing_runs = 10;
  DWORD got = 0;
  qmbtest::FaultSweep(
      options, before, [&] { got = run(); },
      [&](const qmbtest::SweepRun& r) {
        if (r.completed()) {
          EXPECT_EQ(0u, got) << "untouched run";
          EXPECT_EQ(expected, result());
          return;
        }
        // The question how many names an old file at the output path has (the open for it comes
        // right after the look at its attributes): a failure counts as one name.
        const bool question = r.Failed("GetFileInformationByHandle") ||
                              (r.Failed("CreateFileW") && r.at > 0 &&
                               r.log[r.at - 1].function == "GetFileAttributesW");
        if (got == 0) {
          // Only a call whose result is ignored, or a read after which enough input had come, may
          // fail without failing the run; the file is then exact.
          EXPECT_TRUE(ignored.count(r.failed) || question || r.Failed("ReadFile")) << r.where();
          EXPECT_EQ(expected, result()) << r.where();
          return;
        }
        if (ignored.count(r.failed) || question || r.Failed("DeleteFileW")) {
          // Ignored results; a delete that failed shows as the create's refusal.
          EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), got) << r.where();
          return;
        }
        EXPECT_TRUE(got == kInjected || own.count(got)) << r.where() << ": " << got;
        if (r.Failed("HeapAlloc")) {
          EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), got) << r.where();
        }
        if (r.Failed("CreateFileW") || r.Failed("WriteFile") || r.Failed("SetFilePointer")) {
          EXPECT_EQ(kInjected, got) << r.where();
        }
      });
}

TEST_F(FaultTest, FaultSweepOverExtractEngine) {
  const Bytes data = NoiseBytes(140000, 10);
  const WString path = Put(
      MakeContainer({{kFirstId, NoiseBytes(70000, 11)}, {kWantedId, data, FILE_ATTRIBUTE_SYSTEM}}),
      512);
  auto run = [&] { return Extract(path, kWantedId, 512); };
  auto result = [&] { return out_bytes(); };
  // A fresh output path.
  Sweep(
      dir_,
      [&] {
        SetFileAttributesW(out_path().c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(out_path().c_str());
      },
      run, data, result);
  // A read-only file already at the output path.
  Sweep(
      dir_,
      [&] {
        SetFileAttributesW(out_path().c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_TRUE(WriteBytes(dir_.File("out.dll"), TextBytes(10, 3)));
        SetFileAttributesW(out_path().c_str(), FILE_ATTRIBUTE_READONLY);
      },
      run, data, result);
}

TEST_F(FaultTest, AContextThatWasNeverOpenedOnlyFreesItself) {
  ContainerReader* reader = ReaderCreate();
  ASSERT_EQ(blocks_ + 1, qmbtest::HeapBlockCount());
  qmbtest::PlatformReset();
  EXPECT_EQ(0u, ReaderDestroy(reader));
  EXPECT_EQ(0u, CallCount("CloseHandle"));
  EXPECT_EQ(blocks_, qmbtest::HeapBlockCount());
  qmbtest::FailCall("HeapAlloc", 1, ERROR_NOT_ENOUGH_MEMORY, 2);
  EXPECT_EQ(nullptr, ReaderCreate());
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), Extract(Put({}), kWantedId + 1));
}

// An entry of more than 4 GiB written out whole, with the heap never holding more than the
// dictionary and a few blocks.
TEST_F(FaultTest, AnEntryOfMoreThan4GiBIsExtractedWholeInConstantMemory) {
  const uint64_t size = (uint64_t{1} << 32) + 12345;
  const HugeContainer huge = MakeHugeContainer(size);
  const WString path = Put(huge.container);
  qmbtest::SetCallLogging(false);
  qmbtest::ResetHeapPeak();
  const size_t before = qmbtest::HeapBytes();
  ASSERT_EQ(0u, Extract(path, kHugeId));
  const size_t used = qmbtest::HeapPeakBytes() - before;
  EXPECT_LT(used, (size_t{1} << 16) + 4 * READER_BUFFER_SIZE + 100000)
      << used << " bytes at the peak";
  EXPECT_EQ(65537u, CallCount("WriteFile"));

  std::ifstream in(dir_.File("out.dll"), std::ios::binary);
  std::vector<char> piece(huge.period.size() * 256);
  std::vector<char> expected(piece.size());
  for (size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<char>(huge.period[i % huge.period.size()]);
  uint64_t at = 0;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const size_t got = static_cast<size_t>(in.gcount());
    ASSERT_EQ(0, std::memcmp(piece.data(), expected.data(), got)) << "at " << at;
    at += got;
  }
  EXPECT_EQ(size, at);
  in.close();
  std::filesystem::remove(dir_.File("out.dll"));
}

}  // namespace
}  // namespace ctrtest
