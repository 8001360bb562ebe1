// The reference engine as the launcher meets it: its export and import tables, the calling
// convention of its entry point, the command-line report and the chosen result, the references,
// the pin and the open file it can leave behind, and the two variants for the failure tests.
// Windows build; each test loads its own copy of the library from a folder of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pack/pe_image.h"
#include "support/files.h"
#include "support/pack_in_memory.h"
#include "support/windows_files.h"

namespace {

typedef DWORD(WINAPI* QmbMainW)(LPCWSTR command_line, DWORD reserved);

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring BinaryPath(const char* name) { return Wide(qmbtest::WindowsBinary(name)); }

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

const wchar_t* const kSettings[] = {
    L"QMB_ENGINE_RESULT",    L"QMB_ENGINE_REPORT", L"QMB_ENGINE_REFS",   L"QMB_ENGINE_PIN",
    L"QMB_ENGINE_KEEP_OPEN", L"QMB_ENGINE_LIST",   L"QMB_ENGINE_EXTRACT"};

// Removes the files of a folder and the folder; what is still in use stays.
void RemoveFolder(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((dir + L"*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      DeleteFileW((dir + found.cFileName).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  RemoveDirectoryW(dir.c_str());
}

std::wstring TempPath() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return temp;
}

class Engine : public ::testing::Test {
 protected:
  // The copies that earlier runs pinned or kept open could not be deleted while those runs lived;
  // now they can.
  static void SetUpTestSuite() {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((TempPath() + L"qmb-engine-*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
      RemoveFolder(TempPath() + found.cFileName + L"\\");
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }

  void SetUp() override {
    for (const wchar_t* name : kSettings) SetEnvironmentVariableW(name, nullptr);
    for (int n = 0; n < 1000; ++n) {
      dir_ = TempPath() + L"qmb-engine-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(++counter_) + L"\\";
      if (CreateDirectoryW(dir_.c_str(), nullptr)) break;
      ASSERT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    }
    engine_ = dir_ + L"QMB.DLL";
    ASSERT_TRUE(CopyFileW(BinaryPath("QMB.DLL").c_str(), engine_.c_str(), TRUE)) << GetLastError();
  }
  void TearDown() override {
    for (const wchar_t* name : kSettings) SetEnvironmentVariableW(name, nullptr);
    RemoveFolder(dir_);  // a pinned or still open copy stays behind until the next run
  }

  // Loads the copy and resolves the entry point as the launcher does.
  QmbMainW Load() {
    module_ = LoadLibraryExW(engine_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_NE(nullptr, module_) << GetLastError();
    if (module_ == nullptr) return nullptr;
    return reinterpret_cast<QmbMainW>(
        reinterpret_cast<void*>(GetProcAddress(module_, "_QmbMainW@8")));
  }

  // FreeLibrary calls that succeed before the copy is no longer loaded, up to `limit`.
  int ReleaseAll(int limit) {
    int n = 0;
    while (n < limit && FreeLibrary(module_)) {
      ++n;
      if (GetModuleHandleW(engine_.c_str()) == nullptr) break;
    }
    return n;
  }

  static std::vector<uint8_t> ReadFileBytes(const std::wstring& path) {
    return qmbtest::ReadBytes(std::string(path.begin(), path.end()));
  }

  static inline int counter_ = 0;
  std::wstring dir_, engine_;
  HMODULE module_ = nullptr;
};

TEST(EngineImage, ExportsAndImports) {
  struct Case {
    const char* file;
    std::vector<std::string> exports;
  };
  for (const Case& c : {Case{"QMB.DLL", {"_QmbMainW@8"}}, Case{"QMB_NOEXPORT.DLL", {"QmbMainW"}},
                        Case{"PAYLOAD_TEST.DLL", {"_QmbMainW@8"}}}) {
    const std::vector<uint8_t> bytes = qmbtest::ReadBytes(qmbtest::WindowsBinary(c.file));
    ASSERT_FALSE(bytes.empty()) << c.file;
    qmb::pack::PeImage image;
    ASSERT_EQ("", qmb::pack::ParsePe(bytes, &image));
    EXPECT_TRUE(image.characteristics & 0x2000) << "IMAGE_FILE_DLL";
    EXPECT_TRUE(image.dll_characteristics & 0x0040) << "DYNAMIC_BASE";
    std::vector<qmb::pack::PeExport> exports;
    ASSERT_EQ("", qmb::pack::ReadExports(bytes, image, &exports));
    std::vector<std::string> names;
    for (const auto& e : exports) names.push_back(e.name);
    EXPECT_EQ(c.exports, names) << c.file;
    std::vector<qmbtest::PeImport> imports;
    ASSERT_EQ("", qmbtest::ReadImports(bytes, image, &imports));
    ASSERT_EQ(1u, imports.size()) << c.file;
    EXPECT_EQ("KERNEL32.DLL", Upper(imports[0].dll)) << c.file;
  }
}

// The Windows API calling convention: the callee removes its two arguments, so the stack pointer
// is the same before the pushes and after the call.
TEST_F(Engine, EntryPointRemovesItsArguments) {
  QmbMainW entry = Load();
  ASSERT_NE(nullptr, entry);
  SetEnvironmentVariableW(L"QMB_ENGINE_RESULT", L"0x1234");
  const wchar_t* line = L"setup.exe";
  DWORD before, after, result;
  __asm__ volatile(
      "movl %%esp, %0\n\t"
      "pushl $0\n\t"
      "pushl %3\n\t"
      "call *%4\n\t"
      "movl %%esp, %1"
      : "=&S"(before), "=&D"(after), "=a"(result)
      : "r"(line), "r"(entry)
      : "ecx", "edx", "memory", "cc");
  EXPECT_EQ(before, after);
  EXPECT_EQ(0x1234u, result);
  FreeLibrary(module_);
}

TEST_F(Engine, ReportsTheCommandLineAndReturnsTheResult) {
  QmbMainW entry = Load();
  ASSERT_NE(nullptr, entry);
  const std::wstring report = dir_ + L"report.bin";
  SetEnvironmentVariableW(L"QMB_ENGINE_REPORT", report.c_str());
  struct Case {
    const wchar_t* setting;  // null: unset
    DWORD result;
  };
  const Case cases[] = {{nullptr, 0},
                        {L"0", 0},
                        {L"7", 7},
                        {L"249", 249},
                        {L"-1", 0xFFFFFFFFu},
                        {L"0x80000000", 0x80000000u},
                        {L"-0x10", 0xFFFFFFF0u},
                        {L"4294967295", 0xFFFFFFFFu}};
  // Blanks, quotes, characters beyond Latin-1 and a surrogate pair, as received.
  const std::wstring line =
      L"\"C:\\Program Files\\setup.exe\" /s \x00E9\x4E2D\xD83D\xDE00 /d:\"C:\\a b\\setup.exe\"";
  for (const Case& c : cases) {
    SetEnvironmentVariableW(L"QMB_ENGINE_RESULT", c.setting);
    DeleteFileW(report.c_str());
    EXPECT_EQ(c.result, entry(line.c_str(), 0)) << (c.setting ? c.setting : L"(unset)");
    const std::vector<uint8_t> bytes = ReadFileBytes(report);
    ASSERT_EQ(line.size() * 2, bytes.size());
    EXPECT_EQ(0, std::memcmp(line.data(), bytes.data(), bytes.size()));
  }
  // An empty command line gives an empty report.
  SetEnvironmentVariableW(L"QMB_ENGINE_RESULT", nullptr);
  EXPECT_EQ(0u, entry(L"", 0));
  EXPECT_TRUE(ReadFileBytes(report).empty());
  FreeLibrary(module_);
}

TEST_F(Engine, FailuresBecomeTheResult) {
  QmbMainW entry = Load();
  ASSERT_NE(nullptr, entry);
  SetEnvironmentVariableW(L"QMB_ENGINE_RESULT", L"12a");
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), entry(L"x", 0));
  SetEnvironmentVariableW(L"QMB_ENGINE_RESULT", L"5");
  SetEnvironmentVariableW(L"QMB_ENGINE_REPORT", (dir_ + L"missing\\report.bin").c_str());
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), entry(L"x", 0));
  SetEnvironmentVariableW(L"QMB_ENGINE_REPORT", nullptr);
  SetEnvironmentVariableW(L"QMB_ENGINE_REFS", L"many");
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), entry(L"x", 0));
  SetEnvironmentVariableW(L"QMB_ENGINE_REFS", nullptr);
  SetEnvironmentVariableW(L"QMB_ENGINE_LIST", (dir_ + L"list.txt").c_str());
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), entry(L"setup.exe /q", 0)) << "no /d:";
  FreeLibrary(module_);
}

TEST_F(Engine, TakesFurtherReferences) {
  QmbMainW entry = Load();
  ASSERT_NE(nullptr, entry);
  SetEnvironmentVariableW(L"QMB_ENGINE_REFS", L"3");
  ASSERT_EQ(0u, entry(L"x", 0));
  EXPECT_EQ(4, ReleaseAll(100));
  EXPECT_EQ(nullptr, GetModuleHandleW(engine_.c_str()));
  EXPECT_TRUE(DeleteFileW(engine_.c_str())) << GetLastError();
}

TEST_F(Engine, PinsItself) {
  QmbMainW entry = Load();
  ASSERT_NE(nullptr, entry);
  SetEnvironmentVariableW(L"QMB_ENGINE_PIN", L"1");
  ASSERT_EQ(0u, entry(L"x", 0));
  EXPECT_EQ(1000, ReleaseAll(1000));
  EXPECT_NE(nullptr, GetModuleHandleW(engine_.c_str()));
}

TEST_F(Engine, KeepsItsFileOpen) {
  QmbMainW entry = Load();
  ASSERT_NE(nullptr, entry);
  SetEnvironmentVariableW(L"QMB_ENGINE_KEEP_OPEN", L"1");
  ASSERT_EQ(0u, entry(L"x", 0));
  EXPECT_EQ(1, ReleaseAll(100));
  EXPECT_EQ(nullptr, GetModuleHandleW(engine_.c_str()));
  EXPECT_FALSE(DeleteFileW(engine_.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
}

TEST(EngineVariants, FailAsTheLauncherExpects) {
  SetLastError(0);
  EXPECT_EQ(nullptr, LoadLibraryExW(BinaryPath("not_a_library.dll").c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_EXE_FORMAT), GetLastError());

  HMODULE module = LoadLibraryExW(BinaryPath("QMB_NOEXPORT.DLL").c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(nullptr, module) << GetLastError();
  EXPECT_EQ(nullptr, GetProcAddress(module, "_QmbMainW@8"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_NE(nullptr, GetProcAddress(module, "QmbMainW"));
  FreeLibrary(module);
}

}  // namespace
