// LauncherMain from entry to ExitProcess, over the host layer, for what a real system will not do
// on request: failing module and temporary-directory queries, fixed ids and times, denied and
// refused deletions, a refused load flag, pinned modules, allocations that fail. Each run happens
// in a child process (LauncherMain never returns); the child's exit hook sends back what the run
// showed: the exit code, the debugger output and message boxes, the call log, the library loads
// and what the engine received. Host build only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "launcher/launch.h"
#include "qmb_platform_test.h"
#include "qmb_test_cmdline.h"
#include "qmb_test_heap.h"
#include "qmb_test_process.h"
#include "support/fault_sweep.h"
#include "support/files.h"
#include "support/pe_fixture.h"
#include "support/setup_image.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// ---- what a run showed
// ---------------------------------------------------------------------------

struct Load {
  std::u16string path;
  DWORD flags;
  bool loaded;
};

struct LaunchResult {
  bool exited = false;     // the child ended through ExitProcess and reported
  uint32_t exit_code = 0;  // all 32 bits, as ExitProcess received them
  int status = -1;         // the child's POSIX exit status (the low 8 bits)
  std::string debug;
  std::vector<qmbtest::MessageBoxRecord> boxes;
  std::vector<qmbtest::CallRecord> log;
  std::vector<Load> loads;
  std::vector<std::u16string> engine_lines;  // one per call of the engine
  std::vector<DWORD> engine_reserved;        // its second argument, per call
  unsigned references_at_exit = 0;           // on the engine module, when ExitProcess ran
  // Handles, heap blocks and views held when ExitProcess ran that were not held at the start.
  long handles_left = 0, blocks_left = 0, views_left = 0;

  unsigned Count(const std::string& function, size_t from = 0) const {
    unsigned n = 0;
    for (size_t i = from; i < log.size(); ++i) n += log[i].function == function;
    return n;
  }
  // Position of the first call of `function` with `detail`; -1 if there is none.
  long Find(const std::string& function, const std::string& detail) const {
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].function == function && log[i].detail == detail) return static_cast<long>(i);
    }
    return -1;
  }
  // Position of the first (or last) call of `function` in the log; -1 if there is none.
  long First(const std::string& function) const {
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].function == function) return static_cast<long>(i);
    }
    return -1;
  }
  long Last(const std::string& function) const {
    for (size_t i = log.size(); i-- > 0;) {
      if (log[i].function == function) return static_cast<long>(i);
    }
    return -1;
  }
  std::vector<std::string> Details(const std::string& function) const {
    std::vector<std::string> details;
    for (const auto& r : log) {
      if (r.function == function) details.push_back(r.detail);
    }
    return details;
  }
};

// A flat encoding of the observations: 32-bit counts and lengths, then the bytes.
struct Writer {
  std::string bytes;
  void U32(uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }
  void Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    bytes += s;
  }
  void Str16(const std::u16string& s) {
    Str(std::string(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(char16_t)));
  }
};

struct Reader {
  const std::string& bytes;
  size_t at = 0;
  bool ok = true;
  uint32_t U32() {
    uint32_t v = 0;
    if (bytes.size() - at < 4) {
      ok = false;
      return 0;
    }
    std::memcpy(&v, bytes.data() + at, 4);
    at += 4;
    return v;
  }
  std::string Str() {
    const uint32_t n = U32();
    if (!ok || bytes.size() - at < n) {
      ok = false;
      return "";
    }
    std::string s = bytes.substr(at, n);
    at += n;
    return s;
  }
  std::u16string Str16() {
    const std::string s = Str();
    std::u16string w(s.size() / 2, u'\0');
    std::memcpy(w.data(), s.data(), w.size() * 2);
    return w;
  }
};

// ---- the child's side
// ----------------------------------------------------------------------------

// What the fake engine does when it is called.
struct EngineScript {
  DWORD result = 0;
  unsigned extra_references = 0;  // LoadLibraryExW calls on its own path
  bool pin = false;               // pins its own module
};

int g_report_fd = -1;
size_t g_handles_at_start = 0, g_blocks_at_start = 0, g_views_at_start = 0;
std::u16string g_engine_path;
EngineScript g_script;
std::vector<std::u16string> g_engine_lines;
std::vector<DWORD> g_engine_reserved;

DWORD WINAPI FakeEngine(LPCWSTR command_line, DWORD reserved) {
  g_engine_lines.push_back(command_line);
  g_engine_reserved.push_back(reserved);
  for (unsigned i = 0; i < g_script.extra_references; ++i) {
    LoadLibraryExW(g_engine_path.c_str(), nullptr, 0);
  }
  if (g_script.pin) qmbtest::PinModule(LoadLibraryExW(g_engine_path.c_str(), nullptr, 0));
  return g_script.result;
}

void ReportAndLeave(UINT exit_code) {
  Writer w;
  w.U32(exit_code);
  w.Str(qmbtest::DebugOutput());
  const auto boxes = qmbtest::MessageBoxes();
  w.U32(static_cast<uint32_t>(boxes.size()));
  for (const auto& b : boxes) {
    w.Str(b.text);
    w.Str(b.caption);
    w.U32(b.style);
  }
  const auto& log = qmbtest::CallLog();
  w.U32(static_cast<uint32_t>(log.size()));
  for (const auto& r : log) {
    w.Str(r.function);
    w.Str(r.detail);
    w.U32(r.injected);
  }
  const auto& loads = qmbtest::LibraryLoads();
  w.U32(static_cast<uint32_t>(loads.size()));
  for (const auto& l : loads) {
    w.Str16(l.path);
    w.U32(l.flags);
    w.U32(l.result != nullptr);
  }
  w.U32(static_cast<uint32_t>(g_engine_lines.size()));
  for (size_t i = 0; i < g_engine_lines.size(); ++i) {
    w.Str16(g_engine_lines[i]);
    w.U32(g_engine_reserved[i]);
  }
  w.U32(qmbtest::ModuleReferenceCount(g_engine_path));
  w.U32(static_cast<uint32_t>(qmbtest::OpenHandleCount() - g_handles_at_start));
  w.U32(static_cast<uint32_t>(qmbtest::HeapBlockCount() - g_blocks_at_start));
  w.U32(static_cast<uint32_t>(qmbtest::MappedViewCount() - g_views_at_start));
  for (size_t done = 0; done < w.bytes.size();) {
    const ssize_t n = write(g_report_fd, w.bytes.data() + done, w.bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// ---- the fixture
// ---------------------------------------------------------------------------------

constexpr const char16_t* kEngineName = u"QmbFFFFFFF3.dll";  // pid 4, tid 8, tick 0, time 0

std::u16string Wide(const std::string& s) { return qmbtest::WideFromUtf8(s); }

// `base` followed by folders of up to 100 characters, `length` characters in all, without a
// separator at the end.
std::string PathOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const size_t room = length - path.size() - 1;  // behind the separator
    path += "/" + std::string(room > 101 ? 100 : room, 'd');
  }
  return path;
}
std::string Narrow(const std::u16string& s) { return qmbtest::Utf8FromWide(s.c_str()); }

// The setup executable of these tests: the small launcher of the packaging tests (no version
// resource, smaller than 65,536 bytes before the payload) with a fake engine entry.
const std::vector<uint8_t>& SetupBytes() {
  static const std::vector<uint8_t> setup = [] {
    qmbtest::SetupRequest request;
    request.launcher = qmbtest::MakePe(qmbtest::LauncherSections());
    request.engine = qmbtest::NoiseBytes(3000, 7);
    std::vector<uint8_t> bytes;
    const std::string error = qmbtest::BuildSetup(request, &bytes);
    if (!error.empty()) ADD_FAILURE() << error;
    return bytes;
  }();
  return setup;
}

class LauncherMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    temp_ = dir_.path() + "/temp/";
    fs::create_directories(temp_);
    setup_path_ = dir_.File("setup.exe");
    ASSERT_FALSE(SetupBytes().empty());
    ASSERT_TRUE(qmbtest::WriteBytes(setup_path_, SetupBytes()));
    module_path_ = Wide(setup_path_);
    temp_path_ = Wide(temp_);
    engine_path_ = temp_path_ + kEngineName;
    command_line_ = u"setup.exe /x";
  }

  // Runs LauncherMain in a child. The child starts from a reset host layer set up as a normal run:
  // the fixed ids and times, the module path at the setup executable, the temporary directory of
  // the test, the fake engine registered at the temporary file's path; then `arrange` changes what
  // the test is about.
  LaunchResult Launch(const std::function<void()>& arrange = nullptr) {
    LaunchResult run;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      ADD_FAILURE() << "pipe";
      return run;
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      alarm(120);  // a run that never ends ends here
      g_report_fd = pipe_fds[1];
      qmbtest::PlatformReset();
      qmbtest::ResetProcessState();
      qmbtest::ResetModules();
      qmbtest::ResetSystemSettings();
      qmbtest::SetProcessId(4);
      qmbtest::SetThreadId(8);
      qmbtest::SetTickCount(0);
      qmbtest::SetSystemTime(FILETIME{0, 0});
      qmbtest::SetModulePath(module_path_);
      qmbtest::SetTempPath(temp_path_);
      qmbtest::SetCommandLine(command_line_);
      g_engine_path = engine_path_;
      g_script = script_;
      qmbtest::RegisterModule(engine_path_, {{"_QmbMainW@8", qmbtest::AsExport(&FakeEngine)}});
      if (arrange) arrange();
      qmbtest::PlatformReset();  // the call log and counts start with LauncherMain
      for (const auto& [name, nth, error, times] : faults_)
        qmbtest::FailCall(name, nth, error, times);
      qmbtest::SetExitHook(&ReportAndLeave);
      g_handles_at_start = qmbtest::OpenHandleCount();
      g_blocks_at_start = qmbtest::HeapBlockCount();
      g_views_at_start = qmbtest::MappedViewCount();
      LauncherMain();
      _exit(111);  // not reached: LauncherMain ends in ExitProcess
    }
    close(pipe_fds[1]);
    std::string bytes;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
      run.status = WEXITSTATUS(status);
    }
    Reader r{bytes};
    run.exit_code = r.U32();
    run.debug = r.Str();
    for (uint32_t n = r.U32(); r.ok && n > 0; --n) {
      qmbtest::MessageBoxRecord box;
      box.text = r.Str();
      box.caption = r.Str();
      box.style = r.U32();
      run.boxes.push_back(box);
    }
    for (uint32_t n = r.U32(); r.ok && n > 0; --n) {
      qmbtest::CallRecord record;
      record.function = r.Str();
      record.detail = r.Str();
      record.injected = r.U32() != 0;
      run.log.push_back(record);
    }
    for (uint32_t n = r.U32(); r.ok && n > 0; --n) {
      Load load;
      load.path = r.Str16();
      load.flags = r.U32();
      load.loaded = r.U32() != 0;
      run.loads.push_back(load);
    }
    for (uint32_t n = r.U32(); r.ok && n > 0; --n) {
      run.engine_lines.push_back(r.Str16());
      run.engine_reserved.push_back(r.U32());
    }
    run.references_at_exit = r.U32();
    run.handles_left = static_cast<int32_t>(r.U32());
    run.blocks_left = static_cast<int32_t>(r.U32());
    run.views_left = static_cast<int32_t>(r.U32());
    run.exited = r.ok && r.at == bytes.size();
    EXPECT_TRUE(run.exited) << "the child did not report; status " << status;
    if (run.exited) {
      EXPECT_EQ(static_cast<int>(run.exit_code & 0xFF), run.status);
    }
    return run;
  }

  void Fail(const char* function, unsigned nth, DWORD error, unsigned times = 1) {
    faults_.push_back({function, nth, error, times});
  }

  bool EngineFileExists() const { return fs::exists(Narrow(engine_path_)); }

  // A run that ended in a fatal report: exactly one message, the same on the debugger output and
  // in the one message box, with the launcher's caption and style, and the exit code.
  static void ExpectReport(const LaunchResult& run, uint32_t exit_code,
                           const std::string& message) {
    EXPECT_EQ(exit_code, run.exit_code) << message;
    EXPECT_EQ(message, run.debug);
    ASSERT_EQ(1u, run.boxes.size()) << message;
    EXPECT_EQ(message, run.boxes[0].text);
    EXPECT_EQ("Loader", run.boxes[0].caption);
    EXPECT_EQ(0x00200010u, run.boxes[0].style);
    EXPECT_TRUE(run.engine_lines.empty()) << "the engine ran after a fatal report";
  }

  // A run that ended with the engine's result: no report.
  static void ExpectEngineRan(const LaunchResult& run, uint32_t result) {
    EXPECT_EQ(result, run.exit_code);
    EXPECT_EQ("", run.debug);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(1u, run.engine_lines.size());
  }

  struct Fault {
    const char* function;
    unsigned nth;
    DWORD error;
    unsigned times;
  };

  qmbtest::TempDir dir_;
  std::string temp_, setup_path_;
  std::u16string module_path_, temp_path_, engine_path_, command_line_;
  EngineScript script_;
  std::vector<Fault> faults_;
};

// ---- gathering and locating
// ----------------------------------------------------------------------

TEST_F(LauncherMainTest, ModulePathFailures) {
  struct Case {
    DWORD error;
    uint32_t exit_code;
    const char* message;
  };
  const Case cases[] = {
      {ERROR_CALL_NOT_IMPLEMENTED, 253, "This installer is for Windows 2000 and later\n"},
      {ERROR_ACCESS_DENIED, 255, "GetModuleFileName() failed => 5\n"},
      {ERROR_INSUFFICIENT_BUFFER, 255, "GetModuleFileName() failed => 122\n"},
  };
  for (const Case& c : cases) {
    faults_.clear();
    Fail("GetModuleFileNameW", 1, c.error);
    const LaunchResult run = Launch();
    ExpectReport(run, c.exit_code, c.message);
    // Nothing was extracted or loaded, so the clean-up has nothing to do.
    EXPECT_EQ(0u, run.Count("GetTempPathW")) << c.message;
    EXPECT_EQ(0u, run.Count("LoadLibraryExW")) << c.message;
    EXPECT_EQ(0u, run.Count("FreeLibrary")) << c.message;
    EXPECT_EQ(0u, run.Count("GetFileAttributesW")) << c.message;
    EXPECT_EQ(0u, run.Count("DeleteFileW")) << c.message;
  }
}

// A module path of 259 characters fits the 260-character buffer; one of 260 would come back cut
// (with the buffer size as the result) and name some other file, so it is a failure.
TEST_F(LauncherMainTest, ModulePathThatFillsTheBuffer) {
  for (size_t length : {259u, 260u}) {
    const std::string dir = PathOfLength(dir_.path(), length - 10);
    const std::string path = dir + "/setup.exe";
    ASSERT_EQ(length, path.size());
    fs::create_directories(dir);
    ASSERT_TRUE(qmbtest::WriteBytes(path, SetupBytes()));
    module_path_ = Wide(path);
    const LaunchResult run = Launch();
    if (length == 259) {
      ExpectEngineRan(run, 0);
      ASSERT_EQ(1u, run.engine_lines.size());
      EXPECT_EQ(u"setup.exe    /x /d:\"" + module_path_ + u"\"", run.engine_lines[0]);
    } else {
      ExpectReport(run, 255, "GetModuleFileName() failed => 122\n");
      EXPECT_EQ(0u, run.Count("GetFileAttributesW"));
    }
    EXPECT_FALSE(EngineFileExists()) << length;
  }
}

TEST_F(LauncherMainTest, ImageFailures) {
  const std::vector<uint8_t>& setup = SetupBytes();
  qmb::pack::PeImage image;
  ASSERT_EQ("", qmb::pack::ParsePe(setup, &image));
  const size_t stub = image.sections[image.sections.size() - 2].header_offset;
  const size_t arch = image.sections.back().header_offset;
  ASSERT_EQ(0, std::memcmp(&setup[stub], ".qmbstub", 8));

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> change;
    const char* message;
  };
  const Case cases[] = {
      {"no MZ", [](auto* b) { (*b)[1] = 'X'; }, "Executable has no valid MZ signature\n"},
      {"no PE", [&](auto* b) { (*b)[image.pe_offset + 1] = 'X'; },
       "Executable has no valid MZ signature\n"},
      {"PE without two zero bytes", [&](auto* b) { (*b)[image.pe_offset + 3] = 1; },
       "Executable has no valid MZ signature\n"},
      {"upper-case name", [&](auto* b) { std::memcpy(&(*b)[stub], ".QMBSTUB", 8); },
       "Executable has no .qmbstub section\n"},
      {"no sections", [&](auto* b) { qmbtest::Put16(b, image.pe_offset + 6, 0); },
       "Executable has no .qmbstub section\n"},
      // Two sections of that name: the first counts, and it has no data.
      {"first of two without data",
       [&](auto* b) {
         qmbtest::Put32(b, stub + 20, 0);
         std::memcpy(&(*b)[arch], ".qmbstub", 8);
       },
       "Executable has no .qmbstub section\n"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = setup;
    c.change(&bytes);
    ASSERT_TRUE(qmbtest::WriteBytes(setup_path_, bytes));
    const LaunchResult run = Launch();
    SCOPED_TRACE(c.what);
    ExpectReport(run, 254, c.message);
    EXPECT_EQ(0u, run.Count("GetTempPathW"));
    EXPECT_EQ(0u, run.Count("CreateFileW"));
    EXPECT_EQ(0u, run.Count("DeleteFileW"));
  }
}

// ---- the temporary file
// --------------------------------------------------------------------------

TEST_F(LauncherMainTest, TemporaryFileNameFromTheNameNumber) {
  struct Case {
    DWORD process_id, thread_id, ticks;
    FILETIME now;
    const char16_t* name;
  };
  const Case cases[] = {
      {4, 8, 0, {0, 0}, u"QmbFFFFFFF3.dll"},
      // ~0x00000100 ^ 0x12345678 ^ 0x0000ABCD ^ 0x01D9E5A0 ^ 0x89ABCDEF, eight digits, upper case
      {0x12345678, 0x100, 0xABCD, {0x89ABCDEF, 0x01D9E5A0}, u"Qmb65B92B05.dll"},
      {0xFFFFFFFF, 0, 0xFFFFFFFF, {0, 0}, u"QmbFFFFFFFF.dll"},  // ~0 ^ ~0 ^ ~0
      {0, 0, 0xFFFFFFF0, {0, 0}, u"Qmb0000000F.dll"},           // leading zeros
  };
  for (const Case& c : cases) {
    const std::u16string path = temp_path_ + c.name;
    const LaunchResult run = Launch([&] {
      qmbtest::SetProcessId(c.process_id);
      qmbtest::SetThreadId(c.thread_id);
      qmbtest::SetTickCount(c.ticks);
      qmbtest::SetSystemTime(c.now);
      g_engine_path = path;
      qmbtest::RegisterModule(path, {{"_QmbMainW@8", qmbtest::AsExport(&FakeEngine)}});
    });
    SCOPED_TRACE(Narrow(c.name));
    ExpectEngineRan(run, 0);
    ASSERT_FALSE(run.loads.empty());
    EXPECT_EQ(path, run.loads[0].path);
    EXPECT_EQ((std::vector<std::string>{Narrow(path)}), run.Details("DeleteFileW"));
    EXPECT_FALSE(fs::exists(Narrow(path)));
  }
}

TEST_F(LauncherMainTest, TemporaryDirectoryFailures) {
  // GetTempPathW itself fails.
  Fail("GetTempPathW", 1, ERROR_ACCESS_DENIED);
  LaunchResult run = Launch();
  ExpectReport(run, 255, "GetTempPath() failed => 5\n");
  EXPECT_EQ(0u, run.Count("GetFileAttributesW"));
  EXPECT_EQ(0u, run.Count("CreateFileW"));
  faults_.clear();

  // A directory of 504 characters leaves room for the 15 characters of the name and the
  // terminator in the 520-character buffer; one of 505 does not, and one of 520 or more does not
  // fit at all (GetTempPathW then reports the size it needs).
  for (size_t length : {504u, 505u, 519u, 520u, 700u}) {
    const std::string dir = PathOfLength(dir_.path(), length - 1) + "/";
    ASSERT_EQ(length, dir.size());
    fs::create_directories(dir);
    const std::u16string path = Wide(dir) + kEngineName;
    run = Launch([&] {
      qmbtest::SetTempPath(Wide(dir));
      g_engine_path = path;
      qmbtest::RegisterModule(path, {{"_QmbMainW@8", qmbtest::AsExport(&FakeEngine)}});
    });
    SCOPED_TRACE(length);
    if (length == 504) {
      ExpectEngineRan(run, 0);
      ASSERT_FALSE(run.loads.empty());
      EXPECT_EQ(path, run.loads[0].path);
      EXPECT_FALSE(fs::exists(dir + "QmbFFFFFFF3.dll"));
    } else {
      ExpectReport(run, 255, "GetTempPath() failed => 122\n");
      EXPECT_EQ(0u, run.Count("CreateFileW"));
      EXPECT_EQ(0u, run.Count("GetFileAttributesW"));  // the clean-up has no path to look at
    }
  }
}

// ---- extraction, load and entry point
// ------------------------------------------------------------

TEST_F(LauncherMainTest, ExtractionFailures) {
  const std::string path = Narrow(engine_path_);
  // A damaged container header: nothing is created at the path.
  std::vector<uint8_t> damaged = SetupBytes();
  qmb::pack::PeImage image;
  ASSERT_EQ("", qmb::pack::ParsePe(damaged, &image));
  damaged[image.sections[image.sections.size() - 2].pointer_to_raw_data + 16] ^= 0xFF;  // Magic
  ASSERT_TRUE(qmbtest::WriteBytes(setup_path_, damaged));
  LaunchResult run = Launch();
  ExpectReport(run, 249, "Error 13 while extracting QMB.DLL to " + path + "\n");
  EXPECT_EQ(0u, run.Count("LoadLibraryExW"));
  EXPECT_EQ(0u, run.Count("FreeLibrary"));
  // No file: the clean-up's look ends the deletion.
  EXPECT_EQ((std::vector<std::string>{path}), run.Details("GetFileAttributesW"));
  EXPECT_EQ(0u, run.Count("DeleteFileW"));
  EXPECT_FALSE(EngineFileExists());

  // A write that fails leaves a partial file, which the clean-up deletes.
  ASSERT_TRUE(qmbtest::WriteBytes(setup_path_, SetupBytes()));
  Fail("WriteFile", 1, ERROR_DISK_FULL);
  run = Launch();
  ExpectReport(run, 249, "Error 112 while extracting QMB.DLL to " + path + "\n");
  EXPECT_EQ(0u, run.Count("FreeLibrary"));
  EXPECT_EQ((std::vector<std::string>{path}), run.Details("DeleteFileW"));
  EXPECT_FALSE(EngineFileExists());
}

// The clean-up deletes whatever stands at the temporary path: here a hidden, read-only system file
// that an earlier run left, and this run never touched because its container was damaged.
TEST_F(LauncherMainTest, CleanUpDeletesAFileThisRunDidNotWrite) {
  std::vector<uint8_t> damaged = SetupBytes();
  qmb::pack::PeImage image;
  ASSERT_EQ("", qmb::pack::ParsePe(damaged, &image));
  damaged[image.sections[image.sections.size() - 2].pointer_to_raw_data + 16] ^= 0xFF;
  ASSERT_TRUE(qmbtest::WriteBytes(setup_path_, damaged));
  ASSERT_TRUE(qmbtest::WriteBytes(Narrow(engine_path_), {'o', 'l', 'd'}));
  const LaunchResult run = Launch([&] {
    SetFileAttributesW(engine_path_.c_str(),
                       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  });
  ExpectReport(run, 249, "Error 13 while extracting QMB.DLL to " + Narrow(engine_path_) + "\n");
  // The reader's open of the setup executable, then the clean-up's question how many names the
  // file at the temporary path has.
  EXPECT_EQ((std::vector<std::string>{setup_path_, Narrow(engine_path_)}),
            run.Details("CreateFileW"));
  // Read-only and system cleared, hidden kept, then deleted.
  EXPECT_EQ((std::vector<std::string>{Narrow(engine_path_) + " 2"}),
            run.Details("SetFileAttributesW"));
  EXPECT_EQ(1u, run.Count("DeleteFileW"));
  EXPECT_FALSE(EngineFileExists());
}

// The engine is loaded so that its dependencies come from the system directory only; only a
// system that refuses that flag as an invalid parameter gets the older search.
TEST_F(LauncherMainTest, LoadFlags) {
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    std::vector<DWORD> flags;  // of the loads of the engine file, in order
    const char* message;       // null: the engine runs
  };
  const Case cases[] = {
      {"the flag is known", {}, {0x800}, nullptr},
      {"the flag is refused",
       {{"LoadLibraryExW", 1, ERROR_INVALID_PARAMETER, 1}},
       {0x800, 0x8},
       nullptr},
      {"both refused",
       {{"LoadLibraryExW", 1, ERROR_INVALID_PARAMETER, 2}},
       {0x800, 0x8},
       "Error 87 while loading QMB.DLL "},
      {"refused, then not found",
       {{"LoadLibraryExW", 1, ERROR_INVALID_PARAMETER, 1},
        {"LoadLibraryExW", 2, ERROR_MOD_NOT_FOUND, 1}},
       {0x800, 0x8},
       "Error 126 while loading QMB.DLL "},
      {"another error",
       {{"LoadLibraryExW", 1, ERROR_BAD_EXE_FORMAT, 1}},
       {0x800},
       "Error 193 while loading QMB.DLL "},
  };
  for (const Case& c : cases) {
    faults_ = c.faults;
    script_.result = 7;
    const LaunchResult run = Launch();
    SCOPED_TRACE(c.what);
    std::vector<DWORD> flags;
    for (const Load& l : run.loads) {
      if (l.path == engine_path_) flags.push_back(l.flags);
    }
    EXPECT_EQ(c.flags, flags);
    if (c.message == nullptr) {
      ExpectEngineRan(run, 7);
      EXPECT_EQ(0u, run.references_at_exit);
    } else {
      ExpectReport(run, 249, c.message + Narrow(engine_path_) + "\n");
      EXPECT_EQ(0u, run.Count("FreeLibrary")) << "no library was loaded";
    }
    EXPECT_EQ(1u, run.Count("DeleteFileW"));
    EXPECT_FALSE(EngineFileExists());
  }
}

TEST_F(LauncherMainTest, EntryPointMissing) {
  const LaunchResult run = Launch([&] {
    qmbtest::RegisterModule(engine_path_, {{"QmbMainW", qmbtest::AsExport(&FakeEngine)}});
  });
  ExpectReport(run, 249,
               "Error 127 while retrieving entry point from " + Narrow(engine_path_) + "\n");
  EXPECT_EQ((std::vector<std::string>{"_QmbMainW@8"}), run.Details("GetProcAddress"));
  // Released (until FreeLibrary says it is no longer loaded) before the file is deleted.
  EXPECT_EQ(2u, run.Count("FreeLibrary"));
  EXPECT_EQ(0u, run.references_at_exit);
  EXPECT_LT(run.Last("FreeLibrary"), run.Last("GetFileAttributesW"));
  EXPECT_LT(run.Last("FreeLibrary"), run.First("DeleteFileW"));
  EXPECT_FALSE(EngineFileExists());
}

// ---- the engine's run
// ----------------------------------------------------------------------------

TEST_F(LauncherMainTest, CommandLineAndResultBitForBit) {
  struct Case {
    std::u16string command_line;
    DWORD result;
    // What the engine receives before the path argument: the program token and its whitespace,
    // three separating blanks around the two empty extra pieces (no version resource, no
    // appended block), the rest as it stood.
    std::u16string received;
  };
  const Case cases[] = {
      {u"setup.exe", 0, u"setup.exe   "},
      {u"\"C:\\my dir\\setup.exe\"  /x\ty ", 7, u"\"C:\\my dir\\setup.exe\"     /x\ty "},
      {u"setup.exe /q", 249, u"setup.exe    /q"},          // one of the launcher's own codes
      {u"setup.exe /s", 0xFFFFFFFFu, u"setup.exe    /s"},  // -1
      {u"setup.exe /t", 0x80000100u, u"setup.exe    /t"},  // 0 in the low 8 bits
  };
  for (const Case& c : cases) {
    command_line_ = c.command_line;
    script_.result = c.result;
    const LaunchResult run = Launch();
    SCOPED_TRACE(Narrow(c.command_line));
    ExpectEngineRan(run, c.result);
    ASSERT_EQ(1u, run.engine_lines.size());
    EXPECT_EQ(c.received + u" /d:\"" + module_path_ + u"\"", run.engine_lines[0]);
    EXPECT_EQ(0u, run.engine_reserved[0]);
    EXPECT_FALSE(EngineFileExists());
  }
}

TEST_F(LauncherMainTest, CommandLineThatCannotBeAllocated) {
  // The allocations of a normal run up to the entry point: the next one is the command line's.
  const LaunchResult normal = Launch();
  const long entry_point = normal.First("GetProcAddress");
  ASSERT_GE(entry_point, 0);
  unsigned allocations = 0;
  for (long i = 0; i < entry_point; ++i)
    allocations += normal.log[static_cast<size_t>(i)].function == "HeapAlloc";

  Fail("HeapAlloc", allocations + 1, ERROR_NOT_ENOUGH_MEMORY, 1000);
  const LaunchResult run = Launch();
  ExpectReport(run, 255, "BuildEngineCommandLine() failed => 8\n");
  EXPECT_EQ(0u, run.references_at_exit);
  EXPECT_LT(run.Last("FreeLibrary"), run.First("DeleteFileW"));
  EXPECT_FALSE(EngineFileExists());
}

// ---- the clean-up
// --------------------------------------------------------------------------------

TEST_F(LauncherMainTest, Deletion) {
  const std::string engine = Narrow(engine_path_);
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    unsigned attempts;  // of the clean-up
    unsigned pauses;
    bool file_stays;
    bool handed_over;  // to the system, for deletion at its next start
    // What stood at the temporary path before the run ("" nothing, "file" or "folder"), and the
    // attributes the clean-up then gives the path.
    std::string planted = "";
    DWORD cleared = 0;
  };
  const Case cases[] = {
      {"deleted at once", {}, 1, 0, false, false},
      {"denied nine times", {{"DeleteFileW", 1, ERROR_ACCESS_DENIED, 9}}, 10, 9, false, false},
      {"denied ten times", {{"DeleteFileW", 1, ERROR_ACCESS_DENIED, 10}}, 10, 10, true, true},
      {"denied for ever", {{"DeleteFileW", 1, ERROR_ACCESS_DENIED, 1000}}, 10, 10, true, true},
      {"in use", {{"DeleteFileW", 1, ERROR_SHARING_VIOLATION, 1}}, 1, 0, true, true},
      {"denied, then in use",
       {{"DeleteFileW", 1, ERROR_ACCESS_DENIED, 1}, {"DeleteFileW", 2, ERROR_SHARING_VIOLATION, 1}},
       2,
       1,
       true,
       true},
      {"gone in the meantime", {{"DeleteFileW", 1, ERROR_FILE_NOT_FOUND, 1}}, 1, 0, true, false},
      {"hand-over refused",
       {{"DeleteFileW", 1, ERROR_ACCESS_DENIED, 1000}, {"MoveFileExW", 1, ERROR_ACCESS_DENIED, 1}},
       10,
       10,
       true,
       true},
      // Not this run's file: another process's, held open (the extraction cannot remove it, nor
      // can the clean-up), or a folder. Neither is handed over.
      {"a foreign file in use",
       {{"DeleteFileW", 1, ERROR_SHARING_VIOLATION, 2}},
       1,
       0,
       true,
       false,
       "file",
       FILE_ATTRIBUTE_ARCHIVE},
      {"a folder", {}, 10, 10, true, false, "folder", FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const Case& c : cases) {
    faults_ = c.faults;
    script_.result = 0x1234;
    if (c.planted == "file") {
      ASSERT_TRUE(qmbtest::WriteBytes(engine, {'o', 't', 'h', 'e', 'r'}));
    }
    if (c.planted == "folder") fs::create_directory(engine);
    const LaunchResult run = Launch();
    SCOPED_TRACE(c.what);
    size_t from = 0;  // where the clean-up begins
    if (c.planted.empty()) {
      ExpectEngineRan(run, 0x1234);  // the exit code stays the engine's
      from = static_cast<size_t>(run.Find("wsprintfW", " /d:\"%s\""));
    } else {
      // The extraction could not remove what stood there, so CREATE_NEW found the path taken.
      ExpectReport(run, 249, "Error 80 while extracting QMB.DLL to " + engine + "\n");
      from = static_cast<size_t>(run.Last("MessageBoxA"));
    }
    ASSERT_LT(from, run.log.size());
    auto first = [&](const char* function) {
      for (size_t i = from; i < run.log.size(); ++i) {
        if (run.log[i].function == function) return static_cast<long>(i);
      }
      return -1L;
    };
    EXPECT_EQ(c.attempts, run.Count("DeleteFileW", from));
    EXPECT_EQ(std::vector<std::string>(c.pauses, "500"), run.Details("Sleep"));
    // Each pause follows a denied attempt.
    for (size_t i = 1; i < run.log.size(); ++i) {
      if (run.log[i].function == "Sleep") {
        EXPECT_EQ("DeleteFileW", run.log[i - 1].function) << i;
      }
    }
    // Read-only and system (the engine entry's attributes) cleared before the first attempt.
    ASSERT_GE(first("SetFileAttributesW"), 0);
    EXPECT_EQ(engine + " " + std::to_string(c.cleared),
              run.log[static_cast<size_t>(first("SetFileAttributesW"))].detail);
    EXPECT_LT(first("SetFileAttributesW"), first("DeleteFileW"));
    // The hand-over: once, for the engine file, after the last attempt and its pause, with no
    // new name and MOVEFILE_DELAY_UNTIL_REBOOT alone, and the exit code untouched.
    if (c.handed_over) {
      EXPECT_EQ((std::vector<std::string>{engine + " -> (none) 4"}), run.Details("MoveFileExW"));
      EXPECT_GT(run.First("MoveFileExW"), run.Last("DeleteFileW"));
      EXPECT_GT(run.First("MoveFileExW"), run.Last("Sleep"));
      EXPECT_EQ("ExitProcess", run.log.back().function);
    } else {
      EXPECT_EQ(0u, run.Count("MoveFileExW"));
    }
    EXPECT_EQ(c.file_stays, fs::exists(engine));
    std::error_code ec;
    fs::remove(engine, ec);
  }
}

// FreeLibrary is repeated until the library is no longer loaded, however many references the
// engine took; a library that pinned itself makes every call succeed, and the release stops at
// its bound of 65,536 calls. The file is deleted after the release either way.
TEST_F(LauncherMainTest, LibraryRelease) {
  struct Case {
    unsigned extra_references;
    bool pin;
    unsigned calls;
    unsigned left;
  };
  const Case cases[] = {
      {0, false, 2, 0},
      {3, false, 5, 0},
      {0, true, 65536, 2},
  };
  for (const Case& c : cases) {
    script_ = {9, c.extra_references, c.pin};
    const LaunchResult run = Launch();
    SCOPED_TRACE(c.extra_references);
    SCOPED_TRACE(c.pin);
    ExpectEngineRan(run, 9);
    // The releases behind the engine call (the path argument is formatted right before it);
    // the one before it is the version library's.
    const long engine_call = run.Find("wsprintfW", " /d:\"%s\"");
    ASSERT_GE(engine_call, 0);
    EXPECT_EQ(c.calls, run.Count("FreeLibrary", static_cast<size_t>(engine_call)));
    EXPECT_EQ(c.left, run.references_at_exit);
    EXPECT_LT(run.Last("FreeLibrary"), run.First("DeleteFileW"));
    EXPECT_EQ("9", run.log.back().detail);  // ExitProcess with the engine's result
    EXPECT_FALSE(EngineFileExists());       // the host's DeleteFileW does not know of mappings
  }
}

// ---- every fallible call, then every allocation
// ---------------------------------------------------------------------------

// The whole launch with its N-th fallible call failing, then with its N-th allocation failing,
// for N = 1, 2, ... until a run is untouched. Each run must end as the table of exit codes says
// for the step whose call failed, leave nothing held and no file in the temporary directory.
TEST_F(LauncherMainTest, FaultSweepOverTheWholeLaunch) {
  constexpr DWORD kEngineResult = 0x1234;
  script_.result = kEngineResult;
  const LaunchResult normal = Launch();
  ExpectEngineRan(normal, kEngineResult);
  ASSERT_EQ(1u, normal.engine_lines.size());
  const std::string engine = Narrow(engine_path_);
  const std::string engine_name = Narrow(kEngineName);

  struct Sweep {
    const char* calls;
    DWORD error;
  };
  // 1117 (ERROR_IO_DEVICE) is a number that no step of the launch makes itself.
  for (const Sweep& sweep : {Sweep{"*", 1117}, Sweep{"HeapAlloc", ERROR_NOT_ENOUGH_MEMORY}}) {
    SCOPED_TRACE(sweep.calls);
    const std::string error = std::to_string(sweep.error);
    // Where the run stood when its call failed: each step's landmark call moves it on.
    enum Phase { kGathering, kExtracting, kLoading, kEntryPoint, kCommandLine, kCleanUp };
    auto phase_of = [&](const qmbtest::SweepRun& r) {
      Phase phase = kGathering;
      for (const qmbtest::CallRecord& c : r.log) {
        const bool load = c.function == "LoadLibraryExW" && c.detail.rfind(engine, 0) == 0;
        const bool entry = c.function == "GetProcAddress" && c.detail == "_QmbMainW@8";
        if (c.injected) return load ? kLoading : entry ? kEntryPoint : phase;
        if (c.function == "GetTempPathW") phase = kExtracting;
        if (load) phase = kLoading;
        if (entry) phase = kCommandLine;
        if (c.function == "wsprintfW" && c.detail == " /d:\"%s\"") phase = kCleanUp;
      }
      return phase;
    };
    qmbtest::SweepOptions options;
    options.calls = sweep.calls;
    options.error = sweep.error;
    options.folder = temp_;
    // The clean-up takes a file it cannot see for no file at all, and leaves it.
    options.may_leave = [&](const qmbtest::SweepRun& r, const std::string& name) {
      return name == engine_name && r.Failed("GetFileAttributesW") && phase_of(r) == kCleanUp;
    };
    options.min_failing_runs = sweep.calls == std::string("*") ? 20 : 3;
    LaunchResult run;
    std::set<Phase> failed_in;
    qmbtest::FaultSweepRuns(
        options,
        [&](const qmbtest::SweepFault& fault) {
          faults_ = {{fault.calls, fault.nth, fault.error, 1}};
          run = Launch();
          faults_.clear();
          return qmbtest::SweepObservation{run.log, run.handles_left, run.blocks_left,
                                           run.views_left};
        },
        [&](const qmbtest::SweepRun& r) {
          SCOPED_TRACE(r.where() + " " + r.detail);
          ASSERT_TRUE(run.exited);
          // The launch runs to its end unless the failure stops a step that the table names.
          auto engine_ran = [&] {
            ExpectEngineRan(run, kEngineResult);
            ASSERT_EQ(1u, run.engine_lines.size());
            EXPECT_EQ(normal.engine_lines[0], run.engine_lines[0]);
          };
          if (r.completed()) return engine_ran();
          failed_in.insert(phase_of(r));
          switch (phase_of(r)) {
            case kGathering:
              ASSERT_TRUE(r.Failed("GetModuleFileNameW") || r.Failed("GetTempPathW"));
              if (r.Failed("GetModuleFileNameW")) {
                ExpectReport(run, 255, "GetModuleFileName() failed => " + error + "\n");
              } else {
                ExpectReport(run, 255, "GetTempPath() failed => " + error + "\n");
              }
              break;
            case kExtracting: {
              // A failed call whose result the extraction does not need, or a read after which
              // enough input had come, leaves the extraction whole.
              if (run.debug.empty()) {
                EXPECT_TRUE(r.Failed("GetFileAttributesW") || r.Failed("SetFileAttributesW") ||
                            r.Failed("SetFileTime") || r.Failed("ReadFile"));
                engine_ran();
                break;
              }
              // Otherwise the failing call's number, or the reader's own for it.
              const std::string prefix = "Error ";
              const std::string suffix = " while extracting QMB.DLL to " + engine + "\n";
              ASSERT_EQ(0u, run.debug.rfind(prefix, 0)) << run.debug;
              const size_t end = run.debug.find(' ', prefix.size());
              const std::string number = run.debug.substr(prefix.size(), end - prefix.size());
              EXPECT_TRUE(number == error || number == "8" || number == "30" || number == "80")
                  << run.debug;
              if (r.Failed("HeapAlloc")) {
                EXPECT_EQ("8", number);
              }
              if (r.Failed("CreateFileW") || r.Failed("WriteFile")) {
                EXPECT_EQ(error, number);
              }
              ExpectReport(run, 249, prefix + number + suffix);
              break;
            }
            case kLoading:
              ExpectReport(run, 249, "Error " + error + " while loading QMB.DLL " + engine + "\n");
              break;
            case kEntryPoint:
              ExpectReport(
                  run, 249,
                  "Error " + error + " while retrieving entry point from " + engine + "\n");
              break;
            case kCommandLine:
              // A source of the command line that fails is an empty piece; only the command
              // line's own block has no way round it.
              if (!run.debug.empty()) {
                EXPECT_TRUE(r.Failed("HeapAlloc"));
                ExpectReport(run, 255, "BuildEngineCommandLine() failed => 8\n");
              } else {
                engine_ran();
              }
              break;
            case kCleanUp: {
              // The clean-up reports nothing and changes nothing of the exit code. The engine
              // holds one reference: a failure of the first release leaves it loaded, one of the
              // call that would have found it unloaded changes nothing.
              engine_ran();
              const long engine_call = run.Find("wsprintfW", " /d:\"%s\"");
              unsigned releases_before = 0;
              for (size_t i = static_cast<size_t>(engine_call); i < r.log.size(); ++i) {
                if (r.log[i].injected) break;
                releases_before += r.log[i].function == "FreeLibrary";
              }
              const bool kept = r.Failed("FreeLibrary") && releases_before == 0;
              EXPECT_EQ(kept ? 1u : 0u, run.references_at_exit);
              break;
            }
          }
          if (phase_of(r) != kCleanUp && phase_of(r) != kCommandLine) {
            EXPECT_EQ(0u, run.references_at_exit);
          }
        });
    // Every step with a fallible call had one fail; allocations happen only in two of them.
    const std::set<Phase> all = {kGathering,  kExtracting,  kLoading,
                                 kEntryPoint, kCommandLine, kCleanUp};
    const std::set<Phase> allocating = {kExtracting, kCommandLine};
    EXPECT_EQ(sweep.calls == std::string("*") ? all : allocating, failed_in);
  }
}

}  // namespace
