// Shared internals of the host Win32 layer: the handle table, the call table's hook (calls.h),
// the attribute store, the errno translation and the path conversions. Not part of the layer's
// interface.
#pragma once
#include <windows.h>

#include <string>

#include "calls.h"

namespace qmbplat {

// Every object behind a HANDLE.
struct Object {
  virtual ~Object() = default;
};

HANDLE HandleAdd(Object* object);  // takes ownership
Object* HandleGet(HANDLE handle);  // null for a handle that is not open
bool HandleClose(HANDLE handle);   // deletes the object; false if not open
size_t HandleCount();              // handles open now

template <typename T>
T* HandleAs(HANDLE handle) {
  return dynamic_cast<T*>(HandleGet(handle));
}

// The host's errno as a Win32 error number (one table for the whole layer), and that number
// recorded as the thread's last error.
DWORD Win32ErrorFromErrno(int error_number);
void SetErrorFromErrno(int error_number);

// UTF-16 to UTF-8 and back, as the layer converts paths.
std::string Utf8FromWide(const WCHAR* text);
std::u16string WideFromUtf8(const std::string& text);
// A path as the file calls take it: UTF-8 with `\` read as `/`, as Windows reads both.
std::string PathFromWide(const WCHAR* path);

// Attribute bits that POSIX has no place for (read-only, hidden, system, archive), kept per file
// under a key of files.cpp (device and inode). A file that was never given bits reads as
// FILE_ATTRIBUTE_ARCHIVE, as a fresh file does.
DWORD KeptAttributes(const std::string& key);
void KeepAttributes(const std::string& key, DWORD attributes);
void ForgetAttributes(const std::string& key);

constexpr DWORD kKeptBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// The POSIX descriptor behind a file handle from CreateFileW, or -1 for any other handle. The
// descriptor stays owned by the handle.
int FileDescriptor(HANDLE handle);

// The most that one ReadFile delivers and one WriteFile writes (0 for WriteFile: nothing, and
// success); kNoLimit, the default, lifts the limit. Only the test controls change them.
constexpr DWORD kNoLimit = 0xFFFFFFFFu;
DWORD ReadLimit();
DWORD WriteLimit();
void SetReadLimit(DWORD bytes);
void SetWriteLimit(DWORD bytes);

}  // namespace qmbplat
