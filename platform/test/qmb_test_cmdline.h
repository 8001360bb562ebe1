// Test controls of the host Win32 layer for what the engine command line and the launch sequence
// reach: the system directory, the process command line, the library loader (scripted fake
// modules with Windows reference counting) and the count of mapped views. Host build only.
//
// Faults are scripted as everywhere else, with qmbtest::FailCall on the Win32 name of a row of
// the call table ("LoadLibraryExW", "GetProcAddress", "FreeLibrary", "GetSystemDirectoryW",
// "CreateFileMappingW", "MapViewOfFile", "UnmapViewOfFile", "MultiByteToWideChar",
// "GetFileVersionInfoSizeW", "GetFileVersionInfoW", "VerQueryValueW").
#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace qmbtest {

// ---- system directory and command line ---------------------------------------------------------
// GetSystemDirectoryW reports this text; the default is kDefaultSystemDirectory. LoadLibraryExW
// of "<system directory>\version.dll" (or with '/') gives the host's own version.dll.
extern const char16_t* const kDefaultSystemDirectory;  // u"C:\\windows\\system32"
void SetSystemDirectory(const std::u16string& directory);

// GetCommandLineW returns this text until the next call; the default is the host process's own
// arguments, joined by blanks, each one with a blank or tab in it enclosed in double quotes.
void SetCommandLine(const std::u16string& command_line);

// Back to the default system directory and command line.
void ResetSystemSettings();

// ---- library loader ----------------------------------------------------------------------------
// LoadLibraryExW of a registered path gives a fake module whose GetProcAddress finds the given
// exports. Paths compare without regard to ASCII case and with '\' and '/' alike. A registered
// path wins over the built-in version.dll; other paths go to dlopen.
//
// Reference counting follows Windows: each successful LoadLibraryExW of a loaded module returns
// the same handle and adds a reference; FreeLibrary returns non-zero while it released one (also
// the last, which unloads the module) and zero with ERROR_MOD_NOT_FOUND for a module that is not
// loaded or a handle that never was one. A pinned module is never unloaded: every FreeLibrary
// returns non-zero. After unloading, the next LoadLibraryExW loads the module afresh.
using ModuleExports = std::map<std::string, FARPROC>;

// Any function as an export value: AsExport(&FakeMain).
template <typename Function>
FARPROC AsExport(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

void RegisterModule(const std::u16string& path, const ModuleExports& exports);

// Pins the loaded module `module` (a handle from LoadLibraryExW); false if it is not loaded.
bool PinModule(HMODULE module);

// References held on the module of `path` (a registered path or version.dll), 0 when not loaded.
unsigned ModuleReferenceCount(const std::u16string& path);

// Every LoadLibraryExW call since the last ResetModules (or start): path, flags and result (null
// for a failed call). The same calls appear in CallLog() with the detail "<path> flags=0x<hex>".
struct LibraryLoad {
  std::u16string path;
  DWORD flags = 0;
  HMODULE result = nullptr;
};
std::vector<LibraryLoad> LibraryLoads();

// Unloads every fake module (the built-in version.dll included), forgets the registrations and
// the list of loads. Modules from dlopen are left loaded.
void ResetModules();

// ---- file mappings -----------------------------------------------------------------------------
// Views mapped by MapViewOfFile and not yet unmapped.
size_t MappedViewCount();

}  // namespace qmbtest
