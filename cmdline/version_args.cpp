// GetVersionArguments: version.dll by its full path in the system directory, the first
// translation of the version resource, and the "Arguments" value of that string table.
#include "cmdline/version_args.h"

#include "cmdline/strcopy.h"

namespace {

typedef BOOL(WINAPI* GetFileVersionInfoWFn)(LPCWSTR path, DWORD handle, DWORD size, LPVOID block);
typedef DWORD(WINAPI* GetFileVersionInfoSizeWFn)(LPCWSTR path, LPDWORD handle);
typedef BOOL(WINAPI* VerQueryValueWFn)(LPCVOID block, LPCWSTR sub_block, LPVOID* value,
                                       PUINT length);

constexpr UINT kSystemDirectoryChars = 260;
constexpr UINT kPathChars = kSystemDirectoryChars + 32;
constexpr UINT kQueryChars = 64;
// A value length whose result block (2 * length + 2 bytes) would not fit 32 bits.
constexpr UINT kMaxValueChars = 0x7FFFFFFEu;

template <typename Fn>
Fn Resolve(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct VersionFunctions {
  GetFileVersionInfoWFn get_info;
  GetFileVersionInfoSizeWFn get_size;
  VerQueryValueWFn query;
};

// Looks the three functions up in this order and stops at the first one that is missing.
bool ResolveFunctions(HMODULE version, VersionFunctions* fn) {
  fn->get_info = Resolve<GetFileVersionInfoWFn>(version, "GetFileVersionInfoW");
  if (fn->get_info == nullptr) return false;
  fn->get_size = Resolve<GetFileVersionInfoSizeWFn>(version, "GetFileVersionInfoSizeW");
  if (fn->get_size == nullptr) return false;
  fn->query = Resolve<VerQueryValueWFn>(version, "VerQueryValueW");
  return fn->query != nullptr;
}

// The "Arguments" value of the first translation's string table inside the version information
// `block`: a pointer into the block and, in *length, the length VerQueryValueW reports for it, in
// characters. Whether that count takes in a terminator is up to whoever wrote the resource; the
// copy takes at most *length - 1 characters, so a length that leaves no room for a terminator
// costs the value its last character. Null when the translation table or the value is missing or
// empty.
LPCWSTR FindArguments(const VersionFunctions& fn, void* block, UINT* length) {
  WORD* translation = nullptr;
  UINT translation_bytes = 0;
  if (!fn.query(block, QMB_W("\\VarFileInfo\\Translation"), reinterpret_cast<LPVOID*>(&translation),
                &translation_bytes) ||
      translation == nullptr || translation_bytes < 4) {
    return nullptr;
  }
  WCHAR query_path[kQueryChars];
  wsprintfW(query_path, QMB_W("\\StringFileInfo\\%04x%04x\\Arguments"), translation[0],
            translation[1]);
  LPVOID value = nullptr;
  *length = 0;
  if (!fn.query(block, query_path, &value, length) || value == nullptr || *length == 0 ||
      *length > kMaxValueChars) {
    return nullptr;
  }
  return static_cast<LPCWSTR>(value);
}

// Reads the file's version information into a block of its own, finds the value in it and copies
// the value out; the block is released before return.
WCHAR* ReadArguments(LPCWSTR module_path, const VersionFunctions& fn) {
  DWORD handle = 0;
  const DWORD size = fn.get_size(module_path, &handle);
  if (size == 0) return nullptr;
  void* block = MemAlloc(size);
  if (block == nullptr) return nullptr;
  WCHAR* result = nullptr;
  UINT length = 0;
  LPCWSTR value = nullptr;
  if (fn.get_info(module_path, handle, size, block)) value = FindArguments(fn, block, &length);
  if (value != nullptr) result = static_cast<WCHAR*>(MemAlloc(2 * length + 2));
  if (result != nullptr) {
    lstrcpynW(result, value, static_cast<int>(length));
    result[length] = 0;
  }
  MemFree(block);
  return result;
}

}  // namespace

WCHAR* GetVersionArguments(LPCWSTR module_path) {
  WCHAR path[kPathChars];
  const UINT directory = GetSystemDirectoryW(path, kSystemDirectoryChars);
  if (directory == 0 || directory >= kSystemDirectoryChars) return nullptr;
  StrCopyBounded(path + directory, QMB_W("\\version.dll"), path + kPathChars - 1);

  HMODULE version = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (version == nullptr) return nullptr;
  VersionFunctions fn;
  WCHAR* result = ResolveFunctions(version, &fn) ? ReadArguments(module_path, fn) : nullptr;
  FreeLibrary(version);
  return result;
}
