// The probe linked without a C runtime imports from kernel32 and user32 only, and it runs: the
// launcher's liblzma and heap helpers work with nothing but the system beneath them.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pack/pe_image.h"
#include "support/pack_in_memory.h"

namespace {

// Keeps the running test's own path up to and including its last separator, so the probe is found
// whatever the current directory is. With no separator, npos + 1 wraps to 0 and the bare name is
// returned.
std::wstring SiblingPath(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// Keeps the low byte of each unit, so the path has to be ASCII.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(Freestanding, ImportsOnlyKernel32AndUser32) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(qmb::pack::ReadWholeFile(Narrow(SiblingPath(L"freestanding_probe.exe")), &bytes));
  qmb::pack::PeImage image;
  ASSERT_EQ("", qmb::pack::ParsePe(bytes, &image));
  std::vector<qmbtest::PeImport> imports;
  ASSERT_EQ("", qmbtest::ReadImports(bytes, image, &imports));
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(imports.empty());
  for (const auto& imp : imports) {
    const std::string dll = Upper(imp.dll);
    EXPECT_TRUE(dll == "KERNEL32.DLL" || dll == "USER32.DLL") << imp.dll;
  }
  EXPECT_EQ(2, image.subsystem);  // GUI
  EXPECT_EQ(4, image.major_subsystem_version);
  EXPECT_EQ(0, image.minor_subsystem_version);
}

TEST(Freestanding, ProbeDecodesWithoutRuntime) {
  std::wstring path = SiblingPath(L"freestanding_probe.exe");
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(
      CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  // The exit code is final only once the process has ended; before that it reads as STILL_ACTIVE
  // (259).
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 60000));
  // Probe() returns 0 to 3, so a 99 left here means that the code could not be read.
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // 1 is a decoder that did not start, 2 a stream without its end marker, 3 wrong text.
  EXPECT_EQ(0u, code);
}

}  // namespace
