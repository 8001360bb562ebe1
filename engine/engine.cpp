// The reference engine QMB.DLL: honours the launcher's contract (the export "_QmbMainW@8", two
// 32-bit arguments, the Windows API calling convention, a 32-bit result) and does what its
// environment asks, so that tests and the demo can see what the launcher gave it and how the
// launcher copes with what an engine may do. See engine/README.md for the settings.
#include "engine/engine.h"

namespace {

// Flags of GetModuleHandleExW (Windows XP and later, resolved at run time so that the engine
// still loads on Windows 2000).
constexpr DWORD kHandleExPin = 0x00000001;
constexpr DWORD kHandleExFromAddress = 0x00000004;
typedef BOOL(WINAPI* GetModuleHandleExWFunction)(DWORD flags, LPCWSTR name, HMODULE* module);

constexpr DWORD kPathChars = 32768;

HMODULE g_self;

// Parses an optional '-', then "0x" and hexadecimal digits or decimal digits, as a 32-bit value
// (negative numbers in two's complement). False for anything else.
bool ParseNumber(LPCWSTR text, DWORD* value) {
  bool negative = false;
  if (*text == '-') {
    negative = true;
    ++text;
  }
  DWORD base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (*text == 0) return false;
  DWORD v = 0;
  for (; *text; ++text) {
    DWORD digit;
    if (*text >= '0' && *text <= '9')
      digit = *text - '0';
    else if (base == 16 && *text >= 'a' && *text <= 'f')
      digit = *text - 'a' + 10;
    else if (base == 16 && *text >= 'A' && *text <= 'F')
      digit = *text - 'A' + 10;
    else
      return false;
    v = v * base + digit;
  }
  *value = negative ? 0u - v : v;
  return true;
}

// Reads a numeric setting: 0 and *value untouched when it is not set, ERROR_INVALID_PARAMETER when
// it is not a number.
DWORD NumberSetting(LPCWSTR name, DWORD* value) {
  WCHAR* text = EngineSetting(name);
  if (text == nullptr) return 0;
  const bool ok = ParseNumber(text, value);
  MemFree(text);
  return ok ? 0 : ERROR_INVALID_PARAMETER;
}

bool FlagSetting(LPCWSTR name) {
  WCHAR* text = EngineSetting(name);
  const bool on = text != nullptr && text[0] != 0 && !(text[0] == '0' && text[1] == 0);
  MemFree(text);
  return on;
}

DWORD Report(LPCWSTR command_line) {
  WCHAR* path = EngineSetting(QMB_W("QMB_ENGINE_REPORT"));
  if (path == nullptr) return 0;
  const DWORD error = EngineWriteFile(path, command_line,
                                      static_cast<DWORD>(lstrlenW(command_line)) * sizeof(WCHAR));
  MemFree(path);
  return error;
}

// References on the own library, pinning, and the own file held open.
DWORD HoldOn() {
  DWORD references = 0;
  if (DWORD error = NumberSetting(QMB_W("QMB_ENGINE_REFS"), &references)) return error;
  const bool pin = FlagSetting(QMB_W("QMB_ENGINE_PIN"));
  const bool keep_open = FlagSetting(QMB_W("QMB_ENGINE_KEEP_OPEN"));
  if (references == 0 && !pin && !keep_open) return 0;

  WCHAR* self = static_cast<WCHAR*>(MemAlloc(kPathChars * sizeof(WCHAR)));
  if (self == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD error = 0;
  const DWORD length = GetModuleFileNameW(g_self, self, kPathChars);
  if (length == 0 || length >= kPathChars)
    error = length ? ERROR_INSUFFICIENT_BUFFER : GetLastError();
  for (DWORD i = 0; error == 0 && i < references; ++i) {
    if (LoadLibraryW(self) == nullptr) error = GetLastError();
  }
  if (error == 0 && pin) {
    HMODULE kernel = GetModuleHandleW(QMB_W("kernel32.dll"));
    GetModuleHandleExWFunction handle_ex = reinterpret_cast<GetModuleHandleExWFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetModuleHandleExW")));
    HMODULE module = nullptr;
    if (handle_ex == nullptr) {
      error = ERROR_CALL_NOT_IMPLEMENTED;
    } else if (!handle_ex(kHandleExPin | kHandleExFromAddress, reinterpret_cast<LPCWSTR>(&HoldOn),
                          &module)) {
      error = GetLastError();
    }
  }
  if (error == 0 && keep_open) {
    // Read sharing only: deleting the file fails while this handle lives, which is to the end of
    // the process.
    HANDLE file =
        CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) error = GetLastError();
  }
  MemFree(self);
  return error;
}

DWORD Payload(LPCWSTR command_line) {
  WCHAR* list = EngineSetting(QMB_W("QMB_ENGINE_LIST"));
  WCHAR* extract = EngineSetting(QMB_W("QMB_ENGINE_EXTRACT"));
  DWORD error = 0;
  if (list != nullptr || extract != nullptr) {
    WCHAR* executable = EngineExecutablePath(command_line);
    error = executable ? EnginePayload(executable, list, extract) : ERROR_INVALID_PARAMETER;
    MemFree(executable);
  }
  MemFree(list);
  MemFree(extract);
  return error;
}

}  // namespace

WCHAR* EngineSetting(LPCWSTR name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return nullptr;
  WCHAR* value = static_cast<WCHAR*>(MemAlloc(needed * sizeof(WCHAR)));
  if (value == nullptr) return nullptr;
  const DWORD got = GetEnvironmentVariableW(name, value, needed);
  if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    MemFree(value);
    return nullptr;
  }
  return value;
}

DWORD EngineWriteFile(LPCWSTR path, const void* bytes, DWORD size) {
  HANDLE file =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  DWORD error = 0;
  if (!WriteFile(file, bytes, size, &written, nullptr))
    error = GetLastError();
  else if (written != size)
    error = ERROR_HANDLE_DISK_FULL;
  CloseHandle(file);
  return error;
}

WCHAR* EngineExecutablePath(LPCWSTR command_line) {
  const WCHAR* start = nullptr;
  for (const WCHAR* p = command_line; *p; ++p) {
    if (p[0] == '/' && (p[1] == 'd' || p[1] == 'D') && p[2] == ':' && p[3] == '"') start = p + 4;
  }
  if (start == nullptr) return nullptr;
  const WCHAR* end = start;
  while (*end && *end != '"') ++end;
  const DWORD length = static_cast<DWORD>(end - start);
  WCHAR* path = static_cast<WCHAR*>(MemAlloc((length + 1) * sizeof(WCHAR)));
  if (path == nullptr) return nullptr;
  for (DWORD i = 0; i < length; ++i) path[i] = start[i];
  return path;
}

// The library's entry point: no C runtime to start, only the own handle to keep.
extern "C" BOOL WINAPI QmbEngineEntry(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}

// The engine's one export. Order: the report first (it records the command line even when a later
// step fails), then the references, the pin and the open file, then the payload, then the result.
extern "C" DWORD WINAPI QmbMainW(LPCWSTR command_line, DWORD reserved) {
  (void)reserved;
  DWORD result = 0;
  if (DWORD error = NumberSetting(QMB_W("QMB_ENGINE_RESULT"), &result)) return error;
  if (DWORD error = Report(command_line)) return error;
  if (DWORD error = HoldOn()) return error;
  if (DWORD error = Payload(command_line)) return error;
  return result;
}
