// Output trees on Windows: every folder below the first entered by handle (NtCreateFile with the
// folder above as RootDirectory and FILE_OPEN_REPARSE_POINT), files created with FILE_CREATE and
// renamed with FileRenameInformation relative to the folder that holds them, the root reached
// through its \\?\ form so that no path length limit applies.
//
// A folder opened on a reparse point shows FILE_ATTRIBUTE_REPARSE_POINT on its handle. Wine opens
// through a POSIX link instead, but lists such a link to a folder with that attribute: so each
// folder entered is also looked up in a fresh listing of its parent, which must show a folder that
// is no reparse point and has the file index of the handle just opened (else a swap happened).
#include <windows.h>
// after windows.h
#include <winternl.h>

#include <cstring>
#include <vector>

#include "pack/input_file.h"
#include "pack/os_tree.h"
#include "pack/windows_error.h"

extern "C" {
// C linkage keeps these two names unmangled, so that they match the exports of ntdll.
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc, PVOID apc_context,
                                    PIO_STATUS_BLOCK io, PVOID buffer, ULONG length,
                                    FILE_INFORMATION_CLASS information_class, BOOLEAN single_entry,
                                    PUNICODE_STRING file_name, BOOLEAN restart_scan);
WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR c);
}

namespace qmb::pack::os {
namespace {

// ListEntry takes kNoSuchFile, kNotFound and kNoMoreFiles alike as "no such entry". The other
// three are turned into plain messages by the function that meets them.
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);

// The attributes SetFileAttributesW can set; the others of an entry header are left out.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// H and Of only reinterpret the same value between the interface's integer type and HANDLE;
// nothing is duplicated, so whoever held the handle must still close it.
HANDLE H(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
Handle Of(HANDLE handle) { return reinterpret_cast<Handle>(handle); }

// The first conversion call counts the UTF-16 units, the second fills them in. The length is
// passed explicitly, so no terminator is counted: the two bytes C3 A9 give n = 1. Empty input
// returns early because the system call rejects a length of zero. With flags 0, malformed UTF-8
// does not fail but yields replacement characters.
std::wstring Wide(const std::string& utf8) {
  std::wstring wide;
  if (utf8.empty()) return wide;
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return wide;
  wide.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
  return wide;
}

// The reverse of Wide, with the same two passes; here n counts bytes. A surrogate without its
// partner comes out as the replacement character, so such a name does not survive a round trip.
std::string Utf8(const std::wstring& wide) {
  std::string utf8;
  if (wide.empty()) return utf8;
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return utf8;
  utf8.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &utf8[0], n, nullptr,
                      nullptr);
  return utf8;
}

// Maps the native status to a Win32 error first, so that failures of Nt calls and of Win32 calls
// read the same.
std::string StatusText(NTSTATUS status) { return WindowsErrorText(RtlNtStatusToDosError(status)); }

// NtCreateFile of `name` relative to `root` (an empty name opens `root` itself once more).
NTSTATUS OpenRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, ULONG options, HANDLE* out) {
  *out = INVALID_HANDLE_VALUE;
  // A counted view of `name`, not a copy: `name` must outlive the call. The lengths are in bytes,
  // so "ab" gives 4.
  UNICODE_STRING u;
  u.Buffer = const_cast<PWSTR>(name.c_str());
  u.Length = u.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  OBJECT_ATTRIBUTES attributes;
  // With `root` as the starting point the name is resolved from the open folder itself, so
  // renaming or replacing a folder higher up cannot divert it.
  InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE handle = nullptr;
  // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE, hence both are added here for every caller.
  // It also makes later calls on the handle finish before they return, which WriteAll and the
  // status blocks on the stack depend on.
  const NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(status)) *out = handle;
  return status;
}

// The defaults describe an absent entry, and they also stay in place when the listing fails, so
// `found` has to be checked before the id means anything.
struct Listed {
  bool found = false;
  DWORD attributes = 0;
  uint64_t file_id = 0;
};

// `name` as a fresh listing of `folder` shows it. The listing gets a handle of its own: a handle
// keeps the first pattern it was asked for.
NTSTATUS ListEntry(HANDLE folder, const std::wstring& name, Listed* listed) {
  *listed = Listed{};
  HANDLE listing = INVALID_HANDLE_VALUE;
  NTSTATUS status = OpenRelative(folder, L"", FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT, &listing);
  if (!NT_SUCCESS(status)) return status;
  // The entry holds 64-bit fields, hence the alignment. A single entry is asked for, and a name of
  // 255 units takes 510 bytes, so the buffer has ample room.
  alignas(8) unsigned char buffer[4096];
  UNICODE_STRING pattern;
  pattern.Buffer = const_cast<PWSTR>(name.c_str());
  pattern.Length = pattern.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  IO_STATUS_BLOCK io;
  // `name` serves as the search pattern; the two TRUE arguments ask for one entry and for a scan
  // from the start.
  status = NtQueryDirectoryFile(listing, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                FileIdFullDirectoryInformation, TRUE, &pattern, TRUE);
  NtClose(listing);
  // Absence is a success with `found` false, so callers test the status and `found` separately.
  if (status == kNoSuchFile || status == kNoMoreFiles || status == kNotFound) return 0;
  if (!NT_SUCCESS(status)) return status;
  const auto* entry = reinterpret_cast<const FILE_ID_FULL_DIR_INFORMATION*>(buffer);
  listed->found = true;
  listed->attributes = entry->FileAttributes;
  listed->file_id = static_cast<uint64_t>(entry->FileId.QuadPart);
  return 0;
}

bool Information(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileInformationByHandle(handle, info) != 0;
}

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1
// and low 2 give 0x100000002, the form that compares with Listed::file_id.
uint64_t IndexOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Makes the folder at `path` (a full path, backslashes between its parts) and its missing
// parents, up to the drive or share.
DWORD MakeFolders(const std::wstring& path) {
  // Tries the deepest folder first and climbs only when a parent is missing. For C:\a\b\c with
  // only C:\a present, the first try fails, the recursion makes C:\a\b, and the last line then
  // makes c.
  if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
  DWORD error = GetLastError();
  // A file of that name ends up here too; OpenFolder finds that out when it checks the directory
  // attribute.
  if (error == ERROR_ALREADY_EXISTS) return 0;
  if (error != ERROR_PATH_NOT_FOUND) return error;
  const size_t cut = path.find_last_of(L'\\');
  // Stops the climb where no parent can be made: for C:\x the character before the last backslash
  // is the colon of the drive.
  if (cut == std::wstring::npos || cut == 0 || path[cut - 1] == L':' || path[cut - 1] == L'?')
    return error;
  error = MakeFolders(path.substr(0, cut));
  if (error != 0) return error;
  // Another process may have made the folder since the first try, which counts as success.
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS
             ? 0
             : GetLastError();
}

// `path` in full, with backslashes: the long form where it needs one (SystemPath), else what
// GetFullPathNameW makes of it.
std::wstring FullPath(const std::string& path) {
  const std::wstring given = SystemPath(path).wstring();
  // The system takes a path with this prefix literally, so it is not passed through
  // GetFullPathNameW.
  if (given.compare(0, 4, L"\\\\?\\") == 0) return given;
  // Without a buffer the call returns the size including the terminator, with one the length
  // without it: C:\a gives room 5, then n 4. So n >= room means the result grew between the calls,
  // for instance because the current folder changed, and the given path is used instead.
  const DWORD room = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  std::wstring full(room, L'\0');
  const DWORD n = room == 0 ? 0 : GetFullPathNameW(given.c_str(), room, &full[0], nullptr);
  if (n == 0 || n >= room) return given;
  full.resize(n);
  return full;
}

bool SetBasicAttributes(HANDLE handle, DWORD attributes) {
  // Times left at zero are not changed. Attributes of zero would likewise mean "leave as they
  // are", so clearing them all takes FILE_ATTRIBUTE_NORMAL.
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

}  // namespace

bool WindowsNames() { return true; }

// Folds case unit by unit with the system's own table, so "Readme" and "README" both give
// "README". Each unit maps to exactly one unit; the number of UTF-16 units never changes.
std::string NameKey(const std::string& name) {
  std::wstring wide = Wide(name);
  for (wchar_t& c : wide) c = RtlUpcaseUnicodeChar(c);
  return Utf8(wide);
}

std::string OpenFolder(const std::string& path, bool create, Handle* folder) {
  *folder = kNoHandle;
  const std::wstring full = FullPath(path);
  const DWORD access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                       FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Links are followed here, unlike in EnterFolder: the root may itself be reached through one. A
  // folder can be opened with CreateFileW only under FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE handle = CreateFileW(full.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && create) {
    error = MakeFolders(full);
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_DIRECTORY) return "not a folder";
    if (error != 0) return "cannot be made: " + WindowsErrorText(error);
    handle = CreateFileW(full.c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  }
  if (error != 0) return WindowsErrorText(error);
  BY_HANDLE_FILE_INFORMATION info;
  // The open above also succeeds on an ordinary file, so the attribute decides.
  if (!Information(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    return "not a folder";
  }
  *folder = Of(handle);
  return "";
}

std::string EnterFolder(Handle parent, const std::string& name, Handle* child) {
  *child = kNoHandle;
  const std::wstring wide = Wide(name);
  HANDLE handle = INVALID_HANDLE_VALUE;
  // FILE_OPEN_IF opens the folder or makes it in one step, leaving no gap between a test and a
  // creation. Write access to attributes lets SetAttributes work on the handle.
  const NTSTATUS status = OpenRelative(
      H(parent), wide,
      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
          FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF,
      FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &handle);
  if (status == kNotADirectory) return "is a file, not a folder";
  if (!NT_SUCCESS(status)) return StatusText(status);
  BY_HANDLE_FILE_INFORMATION info;
  Listed listed;
  // Listed after the open, so that the entry can be compared with the object already held.
  const NTSTATUS list_status = ListEntry(H(parent), wide, &listed);
  std::string problem;
  // The link test comes before the list status, so a reparse point seen on the handle is reported
  // even when the listing failed; the attributes are then zero and add nothing.
  if (!Information(handle, &info)) {
    problem = WindowsErrorText(GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
             (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    problem = "is a symbolic link";
  } else if (!NT_SUCCESS(list_status)) {
    problem = StatusText(list_status);
  } else if (!listed.found || (listed.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
             listed.file_id != IndexOf(info)) {
    // For example, the handle has index 5 while the parent now lists index 7 under the name.
    problem = "changed while it was being opened";
  }
  if (!problem.empty()) {
    CloseHandle(handle);
    return problem;
  }
  *child = Of(handle);
  return "";
}

// Looks the name up without opening it. The reparse bit is tested before the directory bit because
// a link to a folder carries both: 0x410 is a link, 0x10 a folder.
std::string KindIn(Handle folder, const std::string& name, Kind* kind, FileIdentity* identity) {
  *kind = Kind::kNone;
  *identity = FileIdentity{};
  Listed listed;
  const NTSTATUS status = ListEntry(H(folder), Wide(name), &listed);
  if (!NT_SUCCESS(status)) return StatusText(status);
  // A missing name is no error: the kind stays kNone and the identity keeps its defaults.
  if (!listed.found) return "";
  *kind = (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Kind::kLink
          : (listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? Kind::kFolder
          : (listed.attributes & FILE_ATTRIBUTE_DEVICE) != 0      ? Kind::kOther
                                                                  : Kind::kFile;
  BY_HANDLE_FILE_INFORMATION info;
  // A listing entry carries no volume serial number, so it is taken from the folder that holds the
  // entry. If that query fails, the index is still filled in.
  if (Information(H(folder), &info)) identity->volume = info.dwVolumeSerialNumber;
  identity->index = listed.file_id;
  return "";
}

// The access asked for covers what is done later through the same handle: DELETE for RenameIn,
// attribute writes for SetLastWriteTime and SetAttributes.
std::string CreateFileIn(Handle folder, const std::string& name, Handle* file) {
  *file = kNoHandle;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Shared for deletion, so that the interrupt clean-up can remove it while it is open.
  const NTSTATUS status = OpenRelative(
      H(folder), Wide(name), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &handle);
  // A fixed text, so that a taken name can be told from a real failure.
  if (status == kNameCollision) return "exists";
  if (!NT_SUCCESS(status)) return StatusText(status);
  *file = Of(handle);
  return "";
}

std::string WriteAll(Handle file, const uint8_t* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so large data goes in steps of at most 1 GiB: 2.5 GiB takes
    // at least three calls.
    const DWORD step = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(H(file), data, step, &written, nullptr)) return WindowsErrorText(GetLastError());
    // A success that wrote nothing would otherwise repeat forever. A partial write just moves on
    // by what was written.
    if (written == 0) return WindowsErrorText(ERROR_DISK_FULL);
    data += written;
    size -= written;
  }
  return "";
}

// Splits the 64-bit FILETIME value into its halves; the null arguments leave creation and access
// time alone.
std::string SetLastWriteTime(Handle file, uint64_t last_write_time) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(last_write_time);
  time.dwHighDateTime = static_cast<DWORD>(last_write_time >> 32);
  if (!SetFileTime(H(file), nullptr, nullptr, &time)) return WindowsErrorText(GetLastError());
  return "";
}

// The open handle says which file is renamed, so `from` is not needed. The handle must have DELETE
// access.
std::string RenameIn(Handle folder, Handle file, const std::string& from, const std::string& to,
                     bool replace, bool* taken) {
  (void)from;
  *taken = false;
  const std::wstring wide = Wide(to);
  if (replace) {
    Listed listed;
    const NTSTATUS status = ListEntry(H(folder), wide, &listed);
    if (!NT_SUCCESS(status)) return StatusText(status);
    // A link to a folder passes this test, since the rename concerns the link and not the folder
    // behind it.
    if (listed.found && (listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return "is a folder";
    }
    if (listed.found && (listed.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      // A read-only file is not replaced by a rename; its attribute goes first.
      HANDLE old = INVALID_HANDLE_VALUE;
      if (NT_SUCCESS(OpenRelative(H(folder), wide, FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT, &old))) {
        // If read-only was the only attribute, this gives 0, which SetBasicAttributes turns into
        // FILE_ATTRIBUTE_NORMAL. A failure here is not reported; the rename below then gives the
        // error.
        SetBasicAttributes(old, listed.attributes & ~FILE_ATTRIBUTE_READONLY & kSettableAttributes);
        NtClose(old);
      }
    }
  }
  // The structure already contains the first unit of the name, so this is slightly more than
  // enough. The name goes in without a terminator, its length counted in bytes.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + wide.size() * sizeof(WCHAR));
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = H(folder);
  rename->FileNameLength = static_cast<ULONG>(wide.size() * sizeof(WCHAR));
  std::memcpy(rename->FileName, wide.data(), rename->FileNameLength);
  IO_STATUS_BLOCK io;
  const NTSTATUS status = NtSetInformationFile(
      H(file), &io, rename, static_cast<ULONG>(buffer.size()), FileRenameInformation);
  // `taken` is set only when no replacement was asked for, so a caller can pick another name.
  if (status == kNameCollision) {
    *taken = !replace;
    return replace ? "is a folder" : "exists";
  }
  if (status == kFileIsADirectory) return "is a folder";
  if (!NT_SUCCESS(status)) return StatusText(status);
  return "";
}

// Bits outside kSettableAttributes are dropped, and a failure is ignored.
void SetAttributes(Handle file, uint32_t attributes) {
  SetBasicAttributes(H(file), attributes & kSettableAttributes);
}

// The interrupt clean-up calls this for names inside an open folder. Sharing everything lets the
// open succeed while the handle from CreateFileIn is still in use. A link is removed itself, not
// its target, and a folder is left alone.
void RemoveIn(Handle folder, const char* name) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (NT_SUCCESS(OpenRelative(
          H(folder), Wide(name), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE,
          &handle))) {
    // Closing is what triggers the removal, through FILE_DELETE_ON_CLOSE.
    NtClose(handle);
  }
}

// Resets the handle, so closing it twice does nothing the second time.
void Close(Handle* handle) {
  if (*handle != kNoHandle) CloseHandle(H(*handle));
  *handle = kNoHandle;
}

}  // namespace qmb::pack::os
