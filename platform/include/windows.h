// The host Win32 layer's public header: the types, constants and functions of the Windows API
// that the launcher core and its tools use, with the SDK's names, backed by POSIX in platform/src.
// Only the host build sees this file; the Windows build uses the real headers.
//
// Widths follow Win32, not the host: DWORD, LONG and UINT are 32-bit, WCHAR is a UTF-16 unit
// (char16_t). Wide paths are converted to UTF-8 for the host's file system.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// ---- types ------------------------------------------------------------------------------------
typedef uint8_t BYTE;
typedef uint16_t WORD;
// A fixed 32-bit type, because unsigned long is 64 bits wide on many POSIX hosts. Wraparound,
// structure layout and comparisons with 0xFFFFFFFF all depend on the width.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
// An int, not a C++ bool: any non-zero value means true, so test against zero rather than
// comparing with TRUE.
typedef int BOOL;
typedef char CHAR;
// Wide literals for this type are written u"..." on the host, since L"..." has type wchar_t, a
// different type from char16_t.
typedef char16_t WCHAR;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
// As wide as a pointer, so a pointer or handle can pass through it without losing bits, which a
// DWORD cannot promise.
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
// A plain void pointer, so the compiler accepts a file, heap, thread or search handle wherever
// another is expected. HINSTANCE and HWND point to distinct incomplete structures and cannot be
// mixed with each other.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HWND__* HWND;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef BYTE* LPBYTE;
typedef UINT* PUINT;
// Carries no real signature. Cast it to the function's true type, such as the PFN_ types at the
// end of this header, before calling through it.
typedef int (*FARPROC)();

#define WINAPI
#define APIENTRY
#define CALLBACK
#define TRUE 1
#define FALSE 0
#define MAX_PATH 260

// One 64-bit count of 100-nanosecond steps since 1601, in two halves. Combine them as (high << 32)
// | low; the structure is aligned for 32-bit members only, so do not read it through a 64-bit
// pointer.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Left incomplete, so code can pass a null pointer but cannot create an object of this type.
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// The size is (high << 32) + low: high 1 and low 0 mean 4294967296 bytes. In Win32 the volume
// serial number and the two index halves together identify a file, so two handles can be compared.
typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// cFileName is the bare name, without the folder that was searched; the caller must join the two
// before opening the entry. The array length includes the terminator.
typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// Each version is four 16-bit numbers in two DWORDs, with the more significant in the upper half:
// MS 0x00010002 and LS 0x00030004 mean 1.2.3.4. HIWORD and LOWORD take them apart.
typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// LOWORD and HIWORD mask after widening to pointer size, so bits above the low 32 are ignored. For
// 0x00010002 they give 2 and 1.
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))

// ---- error numbers ----------------------------------------------------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
// In Win32, 2 means that the last part of the path is missing and 3 that a folder leading to it
// is; code that tolerates an absent file often has to accept both.
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
// The normal end of a FindNextFileW loop; any other error there means that the listing is
// incomplete.
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_DIRECTORY 267L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_CANCELLED 1223L
#define ERROR_UNSUPPORTED_TYPE 1630L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_DECRYPTION_FAILED 6001L

// ---- files ------------------------------------------------------------------------------------
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Can also be the genuine low half of a large size. When the high half is requested, Win32 callers
// tell the cases apart by GetLastError; the same holds for INVALID_SET_FILE_POINTER.
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
// Has every bit set, so it must be ruled out before testing single attributes; otherwise a failed
// query looks like a read-only directory.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_READ_ATTRIBUTES 0x00000080u
#define FILE_WRITE_ATTRIBUTES 0x00000100u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// The dispositions are consecutive numbers, not flags, and cannot be combined. CREATE_NEW fails
// when the file exists, while OPEN_EXISTING and TRUNCATE_EXISTING fail when it does not.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
// Meaningful only on its own, as the way to say that no other attribute is set.
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
// Win32 requires this flag to open a directory with CreateFileW.
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// ---- memory and mappings ----------------------------------------------------------------------
#define HEAP_ZERO_MEMORY 0x00000008u
// PAGE_READONLY is for CreateFileMappingW and FILE_MAP_READ for MapViewOfFile; the two sets of
// numbers are not interchangeable.
#define PAGE_READONLY 0x02u
#define FILE_MAP_READ 0x0004u

// ---- libraries --------------------------------------------------------------------------------
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u

// ---- code pages -------------------------------------------------------------------------------
#define CP_ACP 0
#define CP_UTF8 65001

// ---- message box ------------------------------------------------------------------------------
#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define MB_SERVICE_NOTIFICATION 0x00200000u

// ---- version resource -------------------------------------------------------------------------
#define VS_FF_SPECIALBUILD 0x00000020u
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_APP 0x00000001u

// ---- functions --------------------------------------------------------------------------------
// Errors
DWORD GetLastError(void);
void SetLastError(DWORD error);

// Heap
HANDLE GetProcessHeap(void);
// The block's contents are undefined unless HEAP_ZERO_MEMORY is passed. The caller owns it until
// HeapFree, and must check for null.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

// Files
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE template_file);
// For a file, success with *read equal to 0 means the end was reached. A successful call may
// deliver less than was asked for, so readers that need an exact count must loop.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped);
// Compare *written with to_write even on success, and treat 0 written as an error, or a retry loop
// would not end.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
               LPOVERLAPPED overlapped);
// With a null distance_high, distance is a signed 32-bit offset. Otherwise *distance_high supplies
// the upper half and receives the upper half of the new position.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD size_high);
// A null time pointer leaves that time as it is.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write);
DWORD GetFileAttributesW(LPCWSTR path);
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR replacement, DWORD flags);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
BOOL CloseHandle(HANDLE handle);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
// Threads and semaphores (platform/src/threads.cpp).
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);
// INFINITE and WAIT_FAILED share a number, but the first is a timeout argument and the second a
// result.
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_FAILED 0xFFFFFFFFu
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD thread_id);
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES security, LONG initial, LONG maximum, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL RemoveDirectoryW(LPCWSTR path);
// Failure is INVALID_HANDLE_VALUE, not null, and the handle is released with FindClose, not
// CloseHandle. The first entry is already in data, so process it before calling FindNextFileW.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);
// In Win32 the result is the length without the terminator when the path fits, and otherwise the
// size needed including it; 0 means failure. A result of size or more therefore means that the
// buffer was too small.
DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* file_part);

// File mappings
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD max_size_high, DWORD max_size_low, LPCWSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID view);

// Process, time, modules
DWORD GetCurrentProcessId(void);
DWORD GetCurrentThreadId(void);
// Wraps to 0 after about 49.7 days. Subtract two readings as DWORDs to get the elapsed time, which
// stays right across one wrap.
DWORD GetTickCount(void);
void GetSystemTimeAsFileTime(LPFILETIME time);
// In Win32 a result equal to size means that the path was cut off, so only smaller non-zero
// results are complete.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
HMODULE GetModuleHandleW(LPCWSTR name);
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
LPWSTR GetCommandLineW(void);
HMODULE LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
void Sleep(DWORD milliseconds);
void OutputDebugStringA(LPCSTR text);
[[noreturn]] void ExitProcess(UINT exit_code);

// Strings
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int bytes, LPWSTR out,
                        int capacity);
int lstrlenW(LPCWSTR text);
// count includes the terminator, so at most count - 1 units of text are copied.
LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int count);
int wsprintfW(LPWSTR out, LPCWSTR format, ...);
int wvsprintfA(LPSTR out, LPCSTR format, va_list args);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style);

// version.dll, reached through GetProcAddress on the module that LoadLibraryExW gives for
// "<system directory>/version.dll".
typedef DWORD (*PFN_GetFileVersionInfoSizeW)(LPCWSTR path, LPDWORD handle);
// Call the size function first, and pass this one a buffer of that many bytes.
typedef BOOL (*PFN_GetFileVersionInfoW)(LPCWSTR path, DWORD handle, DWORD size, LPVOID data);
// *buffer points into block, so the block must stay allocated while the result is in use.
typedef BOOL (*PFN_VerQueryValueW)(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length);
