// Shared internals of the host Win32 layer: the handle table, the fault hook every fallible call
// passes through, the call log and the attribute store. Not part of the layer's interface.
#pragma once
#include <windows.h>

#include <string>

#include "qmb_platform_test.h"

namespace qmbplat {

// Every object behind a HANDLE.
struct Object {
  virtual ~Object() = default;
};

HANDLE HandleAdd(Object* object);  // takes ownership
Object* HandleGet(HANDLE handle);  // null for a handle that is not open
bool HandleClose(HANDLE handle);   // deletes the object; false if not open

template <typename T>
T* HandleAs(HANDLE handle) {
  return dynamic_cast<T*>(HandleGet(handle));
}

// Called first by every fallible function: counts the call, logs it, and returns true when the
// script says this call fails; the error is then already set with SetLastError.
bool Enter(const char* function, const std::string& detail);

// Logs and counts a call that never fails by script (CloseHandle, HeapFree and the like).
void Note(const char* function, const std::string& detail);

// Records the host error of the call that just failed as the thread's last error.
void SetErrorFromErrno(int error_number);

// Attribute bits that POSIX has no place for (read-only, hidden, system, archive), kept per path.
// A path that was never given bits reads as FILE_ATTRIBUTE_ARCHIVE, as a fresh file does.
std::string PathKey(const std::string& utf8_path);
DWORD KeptAttributes(const std::string& key);
void KeepAttributes(const std::string& key, DWORD attributes);
void ForgetAttributes(const std::string& key);

constexpr DWORD kKeptBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// The POSIX descriptor behind a file handle from CreateFileW, or -1 for any other handle. The
// descriptor stays owned by the handle.
int FileDescriptor(HANDLE handle);

// Current read and write limits (kNoLimit when lifted).
DWORD ReadLimit();
DWORD WriteLimit();

}  // namespace qmbplat
