// The operating-system layer of the packaging library on Windows: new output files (CREATE_NEW)
// shared for deletion, MoveFileExW to replace a file, and a console control handler for the
// interrupt clean-up. Paths arrive as UTF-8 and go to the W functions, in the long form where
// they need it (input_file.h).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <filesystem>

#include "pack/input_file.h"
#include "pack/os.h"
#include "pack/windows_error.h"

namespace qmb::pack::os {

namespace {

// The long form where a path needs it (input_file.h), so that outputs deep in a tree can be made.
std::wstring Wide(const std::string& utf8) { return SystemPath(utf8).wstring(); }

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

std::FILE* CreateOutputFile(const std::string& path, std::string* reason) {
  const HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *reason = error == ERROR_FILE_EXISTS ? "exists" : WindowsErrorText(error);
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
    return WindowsErrorText(ERROR_ACCESS_DENIED) + ", the file is read-only";
  const HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return "";
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ""
                                                                        : WindowsErrorText(error);
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::string RenameOver(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return WindowsErrorText(GetLastError());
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
