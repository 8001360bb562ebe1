// The host layer's process calls: settable values, GetModuleFileNameW's truncation, the module
// image, GetTempPathW's size rule, the captured output, and ExitProcess ending a child process
// with the full 32-bit code.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "qmb_platform_test.h"
#include "qmb_test_process.h"
#include "support/temp_dir.h"

namespace {

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    qmbtest::PlatformReset();
    qmbtest::ResetProcessState();
  }
  void TearDown() override {
    qmbtest::PlatformReset();
    qmbtest::ResetProcessState();
  }
  qmbtest::TempDir dir_;
};

TEST_F(Process, ValuesAreTheHostsUntilSet) {
  EXPECT_EQ(static_cast<DWORD>(getpid()), GetCurrentProcessId());
  EXPECT_NE(0u, GetCurrentThreadId());
  FILETIME now;
  // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
  // undefined.
  GetSystemTimeAsFileTime(&now);
  // Some time after 2020-01-01 (0x01D5C03669C0C000 in 100 ns units since 1601).
  EXPECT_GT((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime, 0x01D5C03669C0C000ull);

  qmbtest::SetProcessId(4);
  qmbtest::SetThreadId(8);
  qmbtest::SetTickCount(0xFFFFFFFF);
  // The first initializer is the low half of the FILETIME, the second the high half; two different
  // values expose a swap.
  qmbtest::SetSystemTime({0x11223344, 0x55667788});
  EXPECT_EQ(4u, GetCurrentProcessId());
  EXPECT_EQ(8u, GetCurrentThreadId());
  EXPECT_EQ(0xFFFFFFFFu, GetTickCount());
  GetSystemTimeAsFileTime(&now);
  EXPECT_EQ(0x11223344u, now.dwLowDateTime);
  EXPECT_EQ(0x55667788u, now.dwHighDateTime);

  qmbtest::ResetProcessState();
  EXPECT_EQ(static_cast<DWORD>(getpid()), GetCurrentProcessId());
}

TEST_F(Process, ModuleFileNameFitsOrIsCut) {
  const std::u16string path = u"C:\\setup dir\\setup.exe";  // 22 characters
  qmbtest::SetModulePath(path);
  // With room for the terminator the result is the length without it; otherwise the result is the
  // buffer size and the text is size - 1 characters. Size 5 gives the four characters C:\s plus
  // the terminator and returns 5.
  struct Case {
    DWORD size;
    DWORD result;
    std::u16string text;
    DWORD error;  // last error afterwards; 0xEEEE: left alone
  };
  const Case cases[] = {
      {260, 22, path, 0xEEEE},
      {23, 22, path, 0xEEEE},                                   // exactly room for the terminator
      {22, 22, path.substr(0, 21), ERROR_INSUFFICIENT_BUFFER},  // one short: cut, terminated
      {5, 5, u"C:\\s", ERROR_INSUFFICIENT_BUFFER},
      {1, 1, u"", ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    WCHAR buffer[300];
    // The fill shows that the terminator came from the call, and leaves a marker at index size;
    // 300 elements keep that index valid even for size 260.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    SetLastError(0xEEEE);
    EXPECT_EQ(c.result, GetModuleFileNameW(nullptr, buffer, c.size)) << c.size;
    EXPECT_EQ(c.text, std::u16string(buffer)) << c.size;
    EXPECT_EQ(u'#', buffer[c.size]) << "wrote past the buffer, size " << c.size;
    EXPECT_EQ(c.error, GetLastError()) << c.size;
  }
  WCHAR untouched[4] = {u'#', 0};
  // With size 0 there is no room even for a terminator, so nothing may be written.
  EXPECT_EQ(0u, GetModuleFileNameW(nullptr, untouched, 0));
  EXPECT_EQ(u'#', untouched[0]);

  // The host executable's path by default.
  qmbtest::ResetProcessState();
  WCHAR self[4096];
  const DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  ASSERT_GT(n, 0u);
  char real[4096];
  // readlink adds no terminator, so the string below is built from the returned length.
  const ssize_t k = readlink("/proc/self/exe", real, sizeof real);
  ASSERT_GT(k, 0);
  EXPECT_EQ(std::string(real, static_cast<size_t>(k)), qmbtest::Utf8FromWide(self));
}

TEST_F(Process, ModuleFileNameFailsByScript) {
  qmbtest::SetModulePath(u"C:\\a.exe");
  qmbtest::FailCall("GetModuleFileNameW", 1, ERROR_CALL_NOT_IMPLEMENTED);
  WCHAR buffer[16] = {u'#', 0};
  EXPECT_EQ(0u, GetModuleFileNameW(nullptr, buffer, 16));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
  EXPECT_EQ(u'#', buffer[0]);
  EXPECT_EQ(8u, GetModuleFileNameW(nullptr, buffer, 16));  // the second call is not scripted
  // The scripted failure counts as a call too.
  EXPECT_EQ(2u, qmbtest::CallCount("GetModuleFileNameW"));
}

TEST_F(Process, ModuleImageFromTheModuleFileOrTheTest) {
  const std::string file = dir_.File("setup.exe");
  ASSERT_TRUE(qmbtest::WriteText(file, "MZ headers"));
  qmbtest::SetModulePath(dir_.Wide("setup.exe"));
  const BYTE* image = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(0, std::memcmp(image, "MZ headers", 10));
  for (size_t i = 10; i < qmbtest::kModuleImageSize; ++i) ASSERT_EQ(0, image[i]) << i;

  // Its handle names the same module for GetModuleFileNameW; another handle does not.
  WCHAR path[300];
  EXPECT_EQ(dir_.Wide("setup.exe").size(),
            GetModuleFileNameW(reinterpret_cast<HMODULE>(const_cast<BYTE*>(image)), path, 300));
  // The buffer's own address serves as a non-null handle that differs from the module's.
  EXPECT_EQ(0u, GetModuleFileNameW(reinterpret_cast<HMODULE>(path), path, 300));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

  // Another module path is read afresh.
  ASSERT_TRUE(qmbtest::WriteText(dir_.File("other.exe"), "MZ other"));
  qmbtest::SetModulePath(dir_.Wide("other.exe"));
  image = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  // Nine bytes include the zero after the eight characters; left-over contents of the first file
  // would show an 'r' there.
  EXPECT_EQ(0, std::memcmp(image, "MZ other\0", 9));

  // A test's own image wins, padded to the minimum size.
  const std::vector<uint8_t> bytes(0x2000, 0x5A);
  qmbtest::SetModuleImage({'M', 'Z', 1, 2});
  image = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  EXPECT_EQ(0, std::memcmp(image, "MZ\1\2\0\0", 6));
  EXPECT_EQ(0, image[qmbtest::kModuleImageSize - 1]);
  qmbtest::SetModuleImage(bytes);
  image = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  // An image of 0x2000 bytes keeps its last byte, so the padding size is no upper limit here.
  EXPECT_EQ(0x5A, image[0x1FFF]);

  EXPECT_EQ(nullptr, GetModuleHandleW(u"kernel32.dll"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

TEST_F(Process, TempPathSizeRuleAndFailure) {
  qmbtest::SetTempPath(u"/tmp/x/");  // 7 characters
  WCHAR buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(8u, GetTempPathW(7, buffer));  // too small: the size needed, nothing written
  EXPECT_EQ(u'#', buffer[0]);
  // Success returns the length without the terminator, 7, while the refusal above returned 8,
  // which includes it.
  EXPECT_EQ(7u, GetTempPathW(8, buffer));
  EXPECT_EQ(u"/tmp/x/", std::u16string(buffer));
  // The two calls above were numbers 1 and 2, so the next one fails.
  qmbtest::FailCall("GetTempPathW", 3, ERROR_ACCESS_DENIED);
  EXPECT_EQ(0u, GetTempPathW(16, buffer));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

  qmbtest::ResetProcessState();
  // Non-zero covers both a path that fits and the size needed for a longer one, so the host's
  // temporary directory doesn't matter.
  EXPECT_GT(GetTempPathW(16, buffer), 0u);
}

TEST_F(Process, SleepDebugOutputAndMessageBoxAreCaptured) {
  Sleep(500);
  Sleep(600000);  // ten minutes: a real wait would run into the test's time-out
  EXPECT_EQ(600500u, qmbtest::SleptMilliseconds());
  OutputDebugStringA("first\n");
  OutputDebugStringA("second\n");
  EXPECT_EQ("first\nsecond\n", qmbtest::DebugOutput());
  EXPECT_EQ(
      1, MessageBoxA(nullptr, "text\n", "Loader", MB_OK | MB_ICONERROR | MB_SERVICE_NOTIFICATION));
  const auto boxes = qmbtest::MessageBoxes();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("text\n", boxes[0].text);
  EXPECT_EQ("Loader", boxes[0].caption);
  // MB_SERVICE_NOTIFICATION is 0x00200000, MB_ICONERROR 0x10 and MB_OK 0.
  EXPECT_EQ(0x00200010u, boxes[0].style);

  // The total alone can't show how the time was split or in which order; the log can.
  std::vector<std::string> sleeps;
  for (const auto& r : qmbtest::CallLog()) {
    if (r.function == "Sleep") sleeps.push_back(r.detail);
  }
  EXPECT_EQ((std::vector<std::string>{"500", "600000"}), sleeps);
}

// The hook receives nothing but the code, so the child passes it the descriptor through this
// global.
int g_hook_fd = -1;
// Writes straight to the descriptor, bypassing the stream's buffer, so its mark lands ahead of
// text not yet flushed. 'H' needs the full 32-bit code: 249 has the same low byte as 0xFFFFFFF9
// but gives '?'.
void WriteHookMark(UINT code) {
  const char mark = code == 0xFFFFFFF9u ? 'H' : '?';
  ssize_t ignored = write(g_hook_fd, &mark, 1);
  (void)ignored;
}

// ExitProcess in a child: the exit status keeps the low 8 bits, the descriptor gets all 32,
// buffered output is flushed, the hook runs first.
TEST_F(Process, ExitProcessEndsTheProcessWithTheCode) {
  // 249 and 0xFFFFFFF9 both leave exit status 249, so only the descriptor tells them apart;
  // 0x12345678 leaves 0x78.
  for (UINT code : {0u, 7u, 249u, 0xFFFFFFF9u, 0x12345678u}) {
    int code_pipe[2], out_pipe[2];
    ASSERT_EQ(0, pipe(code_pipe));
    ASSERT_EQ(0, pipe(out_pipe));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(code_pipe[0]);
      close(out_pipe[0]);
      dup2(out_pipe[1], 1);
      g_hook_fd = out_pipe[1];
      qmbtest::SetExitCodeDescriptor(code_pipe[1]);
      qmbtest::SetExitHook(&WriteHookMark);
      printf("buffered");  // no newline: still in the stream's buffer
      ExitProcess(code);
    }
    // With the parent's write ends closed, a read reaches end of file instead of blocking if the
    // child wrote nothing.
    close(code_pipe[1]);
    close(out_pipe[1]);
    int status = 0;
    // Waiting before reading can't deadlock, since the few bytes written fit in the pipes.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(static_cast<int>(code & 0xFF), WEXITSTATUS(status));
    // Room for eight bytes lets the read show that exactly four were sent.
    unsigned char bytes[8] = {};
    EXPECT_EQ(4, read(code_pipe[0], bytes, sizeof bytes));
    // The low byte comes first: 0x12345678 arrives as 78 56 34 12. The top byte is made unsigned
    // because 0xFF shifted by 24 doesn't fit an int.
    EXPECT_EQ(code, bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (UINT{bytes[3]} << 24));
    char out[64] = {};
    const ssize_t n = read(out_pipe[0], out, sizeof out - 1);
    EXPECT_EQ(std::string(code == 0xFFFFFFF9u ? "Hbuffered" : "?buffered"),
              std::string(out, n > 0 ? n : 0));
    close(code_pipe[0]);
    close(out_pipe[0]);
  }
}

}  // namespace
