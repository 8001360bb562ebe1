// Host Win32 layer: the one table of the calls that tests can see, and the hook every one of them
// passes through first. Without the test controls (qmb_platform_test) nothing watches: no call is
// counted or logged and none fails by script. Not part of the layer's interface.
//
// A row is FALLIBLE(Name) for a call that a test may make fail (qmbtest::FailCall takes its name;
// the sweeps fail it in turn), NOTED(Name) for one that never fails by script but is counted and
// logged (qmbtest::CallCount, qmbtest::CallLog). The controls refuse every name not in the table.
//
// To add a call to the layer:
//   1. add its row below, under the Win32 name as the SDK spells it;
//   2. begin the function with
//        if (qmbplat::Enter(qmbplat::Call::Name, detail)) return <the call's failure value>;
//      for a FALLIBLE row (Enter has then already set the scripted error with SetLastError), or
//        qmbplat::Note(qmbplat::Call::Name, detail);
//      for a NOTED row. `detail` is what the call log shows: the path, or the main numbers.
#pragma once
#include <string>

#define QMB_PLATFORM_CALLS(FALLIBLE, NOTED) \
  /* files */                               \
  FALLIBLE(CreateFileW)                     \
  FALLIBLE(ReadFile)                        \
  FALLIBLE(WriteFile)                       \
  FALLIBLE(SetFilePointer)                  \
  FALLIBLE(GetFileSize)                     \
  FALLIBLE(SetFileTime)                     \
  FALLIBLE(GetFileAttributesW)              \
  FALLIBLE(SetFileAttributesW)              \
  FALLIBLE(DeleteFileW)                     \
  FALLIBLE(MoveFileExW)                     \
  FALLIBLE(GetFileInformationByHandle)      \
  NOTED(CloseHandle)                        \
  /* folders */                             \
  FALLIBLE(CreateDirectoryW)                \
  FALLIBLE(RemoveDirectoryW)                \
  FALLIBLE(FindFirstFileW)                  \
  FALLIBLE(FindNextFileW)                   \
  NOTED(FindClose)                          \
  FALLIBLE(GetFullPathNameW)                \
  /* threads */                             \
  FALLIBLE(CreateThread)                    \
  FALLIBLE(CreateSemaphoreW)                \
  NOTED(ReleaseSemaphore)                   \
  NOTED(WaitForSingleObject)                \
  /* file mappings */                       \
  FALLIBLE(CreateFileMappingW)              \
  FALLIBLE(MapViewOfFile)                   \
  FALLIBLE(UnmapViewOfFile)                 \
  /* heap */                                \
  FALLIBLE(HeapAlloc)                       \
  /* process, module and directories */     \
  FALLIBLE(GetModuleFileNameW)              \
  NOTED(GetModuleHandleW)                   \
  FALLIBLE(GetTempPathW)                    \
  FALLIBLE(GetSystemDirectoryW)             \
  NOTED(GetCommandLineW)                    \
  NOTED(Sleep)                              \
  NOTED(OutputDebugStringA)                 \
  NOTED(MessageBoxA)                        \
  NOTED(ExitProcess)                        \
  /* library loader and version.dll */      \
  FALLIBLE(LoadLibraryExW)                  \
  FALLIBLE(GetProcAddress)                  \
  FALLIBLE(FreeLibrary)                     \
  FALLIBLE(GetFileVersionInfoSizeW)         \
  FALLIBLE(GetFileVersionInfoW)             \
  FALLIBLE(VerQueryValueW)                  \
  /* text */                                \
  FALLIBLE(MultiByteToWideChar)             \
  NOTED(wsprintfW)                          \
  NOTED(wvsprintfA)                         \
  NOTED(lstrlenW)                           \
  NOTED(lstrcpynW)

namespace qmbplat {

#define QMB_CALL_ENUM(name) name,
enum class Call : unsigned { QMB_PLATFORM_CALLS(QMB_CALL_ENUM, QMB_CALL_ENUM) kCount };
#undef QMB_CALL_ENUM
constexpr unsigned kCallCount = static_cast<unsigned>(Call::kCount);

// The row's Win32 name, and whether a test may make the call fail.
const char* CallName(Call call);
bool CallIsFallible(Call call);

// Called first by every FALLIBLE function: true when the call is to fail, with its error already
// set. Always false while nothing watches.
bool Enter(Call call, const std::string& detail);

// Called first by every NOTED function.
void Note(Call call, const std::string& detail);

// What the test controls install to see the calls: `enter` decides a FALLIBLE call (true: it
// fails, and the watch has set the error), `note` hears a NOTED one. Null uninstalls.
struct Watch {
  bool (*enter)(Call call, const std::string& detail);
  void (*note)(Call call, const std::string& detail);
};
void SetWatch(const Watch* watch);

}  // namespace qmbplat
