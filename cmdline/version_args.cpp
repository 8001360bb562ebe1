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

// Reads the value with the three functions at hand; the block is released here on every path.
WCHAR* ReadArguments(LPCWSTR module_path, GetFileVersionInfoWFn get_info,
                     GetFileVersionInfoSizeWFn get_size, VerQueryValueWFn query) {
  DWORD handle = 0;
  const DWORD size = get_size(module_path, &handle);
  if (size == 0) return nullptr;
  void* block = MemAlloc(size);
  if (block == nullptr) return nullptr;
  WCHAR* result = nullptr;
  WORD* translation = nullptr;
  UINT length = 0;
  WCHAR query_path[kQueryChars];
  LPVOID value = nullptr;
  if (!get_info(module_path, handle, size, block)) goto done;
  if (!query(block, QMB_W("\\VarFileInfo\\Translation"), reinterpret_cast<LPVOID*>(&translation),
             &length) ||
      translation == nullptr || length < 4) {
    goto done;
  }
  wsprintfW(query_path, QMB_W("\\StringFileInfo\\%04x%04x\\Arguments"), translation[0],
            translation[1]);
  length = 0;
  if (!query(block, query_path, &value, &length) || value == nullptr || length == 0 ||
      length > kMaxValueChars) {
    goto done;
  }
  result = static_cast<WCHAR*>(MemAlloc(2 * length + 2));
  if (result == nullptr) goto done;
  lstrcpynW(result, static_cast<LPCWSTR>(value), static_cast<int>(length));
  result[length] = 0;
done:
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
  WCHAR* result = nullptr;
  const auto get_info = Resolve<GetFileVersionInfoWFn>(version, "GetFileVersionInfoW");
  const auto get_size =
      get_info ? Resolve<GetFileVersionInfoSizeWFn>(version, "GetFileVersionInfoSizeW") : nullptr;
  const auto query = get_size ? Resolve<VerQueryValueWFn>(version, "VerQueryValueW") : nullptr;
  if (query != nullptr) result = ReadArguments(module_path, get_info, get_size, query);
  FreeLibrary(version);
  return result;
}
