// The operating-system layer of the packaging library on Windows: GetFileAttributesExW for the
// file times, new output files (CREATE_NEW) shared for deletion, MoveFileExW to replace a file,
// and a console control handler for the interrupt clean-up. Paths arrive as UTF-8 and go to the W
// functions, in the \\?\ form where they are too long for the plain one.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <filesystem>

#include "pack/os.h"

namespace qmb::pack::os {

std::string ErrorText(unsigned long error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide(text != nullptr ? text : L"", n);
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.'))
    wide.pop_back();
  std::string utf8 = std::filesystem::path(wide).u8string();
  return (utf8.empty() ? std::string("error") : utf8) + " (error " + std::to_string(error) + ")";
}

std::string LongPathForm(const std::string& path, bool always) {
  const std::wstring wide = std::filesystem::u8path(path).wstring();
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) return path;
  // Folders stop 12 characters earlier than files (room for an 8.3 name).
  if (!always && wide.size() < MAX_PATH - 12) return path;
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
  if (got == 0 || got >= n) return path;
  full.resize(got);
  if (!always && full.size() < MAX_PATH - 12) return path;
  if (full.rfind(L"\\\\", 0) == 0) {
    full = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    full = L"\\\\?\\" + full;
  }
  return std::filesystem::path(full).u8string();
}

std::filesystem::path FilePath(const std::string& path) {
  return std::filesystem::u8path(LongPathForm(path, false));
}

namespace {

std::wstring Wide(const std::string& utf8) {
  return std::filesystem::u8path(LongPathForm(utf8, false)).wstring();
}

uint64_t Join(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

void (*volatile g_remove_all)() = nullptr;

// Runs on a thread of its own that the system starts for the event; the main thread goes on
// writing meanwhile, which is why output files are shared for deletion. Ctrl-C and Ctrl-Break end
// the process with STATUS_CONTROL_C_EXIT, as the system's default handler does; for the other
// events FALSE hands on to the default handler.
BOOL WINAPI OnControl(DWORD event) {
  if (g_remove_all != nullptr) g_remove_all();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ExitProcess(STATUS_CONTROL_C_EXIT);
  return FALSE;
}

}  // namespace

std::string ReadFileTimes(const std::string& path, uint64_t* creation_time,
                          uint64_t* last_write_time) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
    return ErrorText(GetLastError());
  *last_write_time = Join(data.ftLastWriteTime);
  *creation_time = Join(data.ftCreationTime);
  if (*creation_time == 0) *creation_time = *last_write_time;
  return "";
}

std::FILE* CreateOutputFile(const std::string& path, std::string* reason) {
  const HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *reason = error == ERROR_FILE_EXISTS ? "exists" : ErrorText(error);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_RDWR);
  if (fd < 0) {
    CloseHandle(handle);
    *reason = "no file descriptor for it";
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "w+b");
  if (file == nullptr) {
    _close(fd);
    *reason = "no stream for it";
  }
  return file;
}

std::string CheckWritable(const std::string& path) {
  // The read-only attribute, which also stops a write for a user who could open the file anyway.
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return ErrorText(ERROR_ACCESS_DENIED) + ", the file is read-only";
  const HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return "";
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? "" : ErrorText(error);
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::string RenameOver(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return ErrorText(GetLastError());
  }
  return "";
}

void OnInterrupt(void (*remove_all)()) {
  const bool first = g_remove_all == nullptr;
  g_remove_all = remove_all;
  if (first) SetConsoleCtrlHandler(OnControl, TRUE);
}

void RemoveFileNow(const char* path) {
  wchar_t wide[4096];
  if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 4096) > 0) DeleteFileW(wide);
}

}  // namespace qmb::pack::os
