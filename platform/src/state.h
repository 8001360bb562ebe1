// Host Win32 layer: what the layer holds that only its test controls (platform/test/) read or
// change: the settings that stand in for the host's own values (ids, times, module path and image,
// temporary and system directories, command line), the records of what the process showed, the
// heap's block records, the library loader's modules and the mapped views. A program without the
// controls never changes a setting, so each call gives the host's own value. Not part of the
// layer's interface.
//
// Map: process (process.cpp), heap (heap.cpp), system directory and command line (sysdir.cpp,
// commandline.cpp), library loader (library.cpp, version.cpp), mapped views (mapping.cpp).
#pragma once
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qmbplat {

// ---- process -----------------------------------------------------------------------------------
constexpr size_t kModuleImageSize = 0x1000;  // bytes behind GetModuleHandleW(null), at least
using ExitHook = void (*)(UINT exit_code);

struct MessageBoxRecord {
  std::string text;
  std::string caption;
  UINT style = 0;
};

struct ProcessState {
  std::mutex lock;
  bool process_id_set = false, thread_id_set = false, ticks_set = false, time_set = false;
  DWORD process_id = 0, thread_id = 0, ticks = 0;
  FILETIME time = {};
  bool module_path_set = false;
  std::u16string module_path;
  bool image_set = false;
  std::vector<uint8_t> image;   // what GetModuleHandleW(null) points at
  std::u16string image_source;  // the module path the default image was read from
  bool image_read = false;
  bool temp_path_set = false;
  std::u16string temp_path;
  std::string debug_output;  // everything sent to OutputDebugStringA
  std::vector<MessageBoxRecord> boxes;
  unsigned long long slept = 0;  // Sleep never waits; it adds up here
  ExitHook exit_hook = nullptr;
  int exit_fd = -1;
};
ProcessState& Process();  // created on first use, never destroyed

// ---- heap --------------------------------------------------------------------------------------
constexpr size_t kNoBlockLimit = static_cast<size_t>(-1);

struct HeapState {
  std::mutex lock;
  std::unordered_map<void*, size_t> blocks;  // block -> bytes asked for
  size_t bytes = 0;
  size_t peak = 0;
  size_t block_limit = kNoBlockLimit;  // HeapAlloc refuses larger blocks
};
HeapState& Heap();

// ---- system directory and command line ---------------------------------------------------------
inline constexpr const char16_t* kDefaultSystemDirectory = u"C:\\windows\\system32";

struct SystemState {
  std::mutex lock;
  std::u16string system_directory;
  bool command_line_set = false;
  std::u16string command_line;
};
SystemState& System();
std::u16string SystemDirectory();  // a copy of the current text

// ---- library loader ----------------------------------------------------------------------------
using ModuleExports = std::map<std::string, FARPROC>;

struct Module {
  std::string key;
  std::u16string path;
  ModuleExports exports;    // fake modules
  void* dl = nullptr;       // modules from dlopen
  unsigned references = 0;  // 0: not loaded
  bool pinned = false;
};

struct LibraryLoad {
  std::u16string path;
  DWORD flags = 0;
  HMODULE result = nullptr;
};

struct Loader {
  std::recursive_mutex lock;
  std::vector<std::unique_ptr<Module>> modules;  // never shrinks: handles stay recognisable
  std::map<std::string, ModuleExports> registered;
  std::vector<LibraryLoad> loads;
};
Loader& Libraries();

// Paths as Windows compares them here: ASCII case ignored, '\' and '/' alike, runs of separators
// as one.
std::string ModuleKey(const std::string& utf8_path);
// The loaded module behind `handle`, or null.
Module* LoadedModule(Loader& loader, HMODULE handle);

// GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW of version.cpp by name: the
// exports of the host's own version.dll.
const ModuleExports& VersionDllExports();

// ---- file mappings -----------------------------------------------------------------------------
size_t MappedViewCount();  // views mapped by MapViewOfFile and not yet unmapped

}  // namespace qmbplat
