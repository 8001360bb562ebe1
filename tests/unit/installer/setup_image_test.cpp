// The setup engine QMBSETUP.DLL as the launcher meets it: one export, imports from kernel32 only
// and only what Windows 2000 has, and the window's libraries taken from the system directory even
// with a library of the same name planted beside the engine. Windows build.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pack/pe_image.h"
#include "support/files.h"
#include "support/pack_in_memory.h"
#include "support/temp_dir.h"
#include "support/windows2000.h"
#include "support/windows_files.h"

namespace {

typedef DWORD(WINAPI* QmbMainW)(LPCWSTR command_line, DWORD reserved);

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

TEST(SetupImage, ExportsTheEntryAndImportsOnlyWindows2000Kernel32) {
  const std::vector<uint8_t> bytes = qmbtest::ReadBytes(qmbtest::WindowsBinary("QMBSETUP.DLL"));
  ASSERT_FALSE(bytes.empty());
  qmb::pack::PeImage image;
  ASSERT_EQ("", qmb::pack::ParsePe(bytes, &image));
  EXPECT_TRUE(image.characteristics & 0x2000) << "IMAGE_FILE_DLL";
  EXPECT_TRUE(image.dll_characteristics & 0x0040) << "DYNAMIC_BASE";
  EXPECT_TRUE(image.dll_characteristics & 0x0100) << "NX_COMPAT";
  std::vector<qmb::pack::PeExport> exports;
  ASSERT_EQ("", qmb::pack::ReadExports(bytes, image, &exports));
  ASSERT_EQ(1u, exports.size());
  EXPECT_EQ("_QmbMainW@8", exports[0].name);
  std::vector<qmbtest::PeImport> imports;
  ASSERT_EQ("", qmbtest::ReadImports(bytes, image, &imports));
  ASSERT_EQ(1u, imports.size());
  EXPECT_EQ("KERNEL32.DLL", Upper(imports[0].dll));
  for (const std::string& function : imports[0].functions)
    EXPECT_TRUE(qmbtest::kWindows2000Kernel32.count(function)) << function;
  // The table was read: the calls of an install are in it.
  for (const char* needed : {"MoveFileW", "GetDiskFreeSpaceExW", "CreateProcessW", "LoadLibraryExW",
                             "GetSystemDirectoryW"}) {
    EXPECT_TRUE(std::count(imports[0].functions.begin(), imports[0].functions.end(), needed))
        << needed;
  }
}

// The window's libraries are loaded before the setup file is opened, so a command line that names
// no setup file shows which comctl32.dll the engine takes: the system's, not the one planted in
// its folder (which would leave a marker file when loaded).
TEST(SetupImage, APlantedComctl32BesideTheEngineIsNotLoaded) {
  qmbtest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::wstring engine = Wide(dir.File("QMBSETUP.DLL"));
  ASSERT_TRUE(
      CopyFileW(Wide(qmbtest::WindowsBinary("QMBSETUP.DLL")).c_str(), engine.c_str(), TRUE));
  const std::string plant = qmbtest::WindowsBinary("plant-comctl32\\comctl32.dll");
  ASSERT_TRUE(CopyFileW(Wide(plant).c_str(), Wide(dir.File("comctl32.dll")).c_str(), TRUE))
      << plant;
  const std::wstring marker = Wide(dir.File("planted-was-loaded"));
  SetEnvironmentVariableW(L"QMB_PLANT_MARKER", marker.c_str());
  ASSERT_EQ(nullptr, GetModuleHandleW(L"comctl32.dll")) << "loaded before the test";

  HMODULE module = LoadLibraryExW(engine.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(nullptr, module) << GetLastError();
  QmbMainW entry =
      reinterpret_cast<QmbMainW>(reinterpret_cast<void*>(GetProcAddress(module, "_QmbMainW@8")));
  ASSERT_NE(nullptr, entry);
  const std::wstring line = L"setup.exe /d:\"" + Wide(dir.File("missing.exe")) + L"\"";
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), entry(line.c_str(), 0));
  SetEnvironmentVariableW(L"QMB_PLANT_MARKER", nullptr);

  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(marker.c_str()));
  HMODULE comctl = GetModuleHandleW(L"comctl32.dll");
  ASSERT_NE(nullptr, comctl) << "the engine loaded no comctl32.dll at all";
  wchar_t loaded[MAX_PATH], system[MAX_PATH];
  ASSERT_NE(0u, GetModuleFileNameW(comctl, loaded, MAX_PATH));
  ASSERT_NE(0u, GetSystemDirectoryW(system, MAX_PATH));
  std::wstring folder = loaded;
  folder.erase(folder.rfind(L'\\'));
  EXPECT_EQ(0, lstrcmpiW(system, folder.c_str())) << std::string(folder.begin(), folder.end());
}

}  // namespace
