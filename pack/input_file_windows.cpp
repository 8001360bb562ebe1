// Input files on Windows: CreateFileW over the long form of long paths, shared for reading,
// writing and deletion so that the build never stands in another program's way; the handle's type
// and attributes decide whether it is a regular file (a named pipe or a device is no disk file,
// and without FILE_FLAG_BACKUP_SEMANTICS a folder does not open).
#include <windows.h>

#include <filesystem>

#include "pack/input_file.h"
#include "pack/problem.h"
#include "pack/windows_error.h"

namespace qmb::pack {
namespace {

// Counted in UTF-16 units: a full path of 247 units keeps its given form, one of 248 gets the long
// prefix.
constexpr size_t kPlainPathLimit = 248;  // MAX_PATH - 12: the longest folder the plain calls take

// The cast comes before the shift, since shifting a 32-bit DWORD by 32 is undefined. High 1 and
// low 2 give 0x100000002.
uint64_t Join(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

HANDLE Handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The full path is worked out to measure and prefix it; a short path goes back as given, and so
// does one the system cannot resolve, leaving the error to the caller's own call.
std::filesystem::path SystemPath(const std::string& path) {
  const std::wstring given = std::filesystem::u8path(path).wstring();
  if (given.compare(0, 4, L"\\\\?\\") == 0) return given;
  const DWORD room = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (room == 0) return given;
  std::wstring full(room, L'\0');
  // The first call counted the terminating NUL, this one leaves it out: C:\a gives 5, then 4. A
  // result of room or more means that the path no longer fits the buffer.
  const DWORD n = GetFullPathNameW(given.c_str(), room, &full[0], nullptr);
  if (n == 0 || n >= room) return given;
  full.resize(n);
  if (full.size() < kPlainPathLimit) return given;
  // A network path swaps its two leading backslashes for the UNC form: \\host\share\f becomes
  // \\?\UNC\host\share\f.
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string InputFile::Open(const std::string& path) {
  Close();
  path_ = path;
  const HANDLE file = CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Saved at once, because the calls below may overwrite the thread's last error.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return Describe(path, "no such file");
    // A folder fails to open above with an access error, which would mislead the user, so the
    // attributes are asked first.
    const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return Describe(path, "not a regular file");
    return Describe(path, "cannot read: " + WindowsErrorText(error));
  }
  // Stored before the checks, so that Close can release the handle when one of them fails.
  handle_ = reinterpret_cast<intptr_t>(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    Close();
    return Describe(path, "not a regular file");
  }
  size_ = Join(info.nFileSizeHigh, info.nFileSizeLow);
  identity_.volume = info.dwVolumeSerialNumber;
  identity_.index = Join(info.nFileIndexHigh, info.nFileIndexLow);
  last_write_time_ = Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  creation_time_ = Join(info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime);
  if (creation_time_ == 0) creation_time_ = last_write_time_;
  return "";
}

// May give fewer bytes than asked; for a size above 0, *got at 0 without a problem means the end
// of the file. Reading starts at the handle's current position, which ReadAt moves too.
std::string InputFile::Read(uint8_t* data, size_t size, size_t* got) {
  *got = 0;
  DWORD n = 0;
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB; 3 GiB need at least three
  // calls.
  const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!ReadFile(Handle(handle_), data, want, &n, nullptr))
    return Describe(path_, "read failed: " + WindowsErrorText(GetLastError()));
  *got = n;
  return "";
}

// Repeats Read until size bytes are in or the file ends: 100 bytes asked for 30 before the end
// give a vector of 30 and no problem, so the length needs checking.
std::string InputFile::ReadAt(uint64_t offset, size_t size, std::vector<uint8_t>* bytes) {
  bytes->resize(size);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(Handle(handle_), at, nullptr, FILE_BEGIN))
    return Describe(path_, "read failed: " + WindowsErrorText(GetLastError()));
  size_t done = 0;
  while (done < size) {
    size_t got = 0;
    const std::string problem = Read(bytes->data() + done, size - done, &got);
    if (!problem.empty()) return problem;
    if (got == 0) break;
    done += got;
  }
  bytes->resize(done);
  return "";
}

void InputFile::Close() {
  // -1 marks no open handle, so a second Close does nothing.
  if (handle_ != -1) CloseHandle(Handle(handle_));
  handle_ = -1;
}

uint64_t FolderLastWriteTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return 0;
  }
  return Join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
}

// Any failure to get the attributes counts as missing. A link is not followed, so one to a file
// that is gone still gives kOther.
PathKind KindOf(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder : PathKind::kOther;
}

std::string ListFolder(const std::string& path, std::vector<FolderEntry>* entries) {
  entries->clear();
  const std::wstring pattern = (SystemPath(path) / L"*").wstring();
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return "";  // nothing at all, not even "."
    return Describe(path, "cannot be read: " + WindowsErrorText(error));
  }
  do {
    const std::wstring name = found.cFileName;
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still moves on.
    if (name == L"." || name == L"..") continue;
    FolderEntry entry;
    entry.name = std::filesystem::path(name).u8string();
    const DWORD a = found.dwFileAttributes;
    const bool link = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (link) {
        entry.other = "a symbolic link to a folder";
      } else {
        entry.kind = FolderEntry::Kind::kFolder;
      }
    } else if ((a & FILE_ATTRIBUTE_DEVICE) != 0) {
      entry.other = "a device";
    } else if (link) {
      // A link to a file counts as that file; one that leads nowhere is skipped.
      FileIdentity identity;
      bool exists = false;
      if (RegularFileIdentity(path + "\\" + entry.name, &identity, &exists)) {
        entry.kind = FolderEntry::Kind::kFile;
      } else {
        entry.other = "a symbolic link to nothing (dangling)";
      }
    } else {
      entry.kind = FolderEntry::Kind::kFile;
    }
    entries->push_back(entry);
  } while (FindNextFileW(search, &found));
  // Read before FindClose, which may change the last error. After a failure midway, entries keeps
  // what was found so far.
  const DWORD error = GetLastError();
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES)
    return Describe(path, "cannot be read: " + WindowsErrorText(error));
  return "";
}

// The attributes call looks at a link itself, while CreateFileW follows it: a dangling link sets
// *exists to true and still returns false. *identity is written only on success.
bool RegularFileIdentity(const std::string& path, FileIdentity* identity, bool* exists) {
  const std::filesystem::path system = SystemPath(path);
  *exists = GetFileAttributesW(system.c_str()) != INVALID_FILE_ATTRIBUTES;
  // Access 0 asks for metadata only, not for reading the contents. FILE_FLAG_BACKUP_SEMANTICS lets
  // a folder open as well, which the attribute check then turns down.
  const HANDLE file =
      CreateFileW(system.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular =
      GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  CloseHandle(file);
  if (!regular) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = Join(info.nFileIndexHigh, info.nFileIndexLow);
  return true;
}

}  // namespace qmb::pack
