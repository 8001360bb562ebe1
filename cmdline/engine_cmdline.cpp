// BuildEngineCommandLine: the split of the process command line and the join of its pieces with
// the two extra argument strings, in one block allocated from lengths measured up front.
#include "cmdline/engine_cmdline.h"

#include "cmdline/appended_args.h"
#include "cmdline/strcopy.h"
#include "cmdline/version_args.h"

namespace {

// The three joining blanks and the terminator take 4 of these, which leaves 28 characters free
// behind the string.
constexpr DWORD kSpareChars = 32;
// Twice this count is 0xFFFFFFFE, so the byte size passed to MemAlloc still fits in 32 bits.
constexpr ULONGLONG kMaxChars = 0x7FFFFFFFu;

bool IsBlank(WCHAR c) { return c == ' ' || c == '\t'; }

// A new heap string that holds only its terminator, or null.
WCHAR* EmptyString() { return static_cast<WCHAR*>(MemAlloc(sizeof(WCHAR))); }

WCHAR* Join(LPCWSTR command_line, LPCWSTR version, LPCWSTR appended, DWORD extra_room) {
  const CommandLineSplit split = SplitCommandLine(command_line);
  const ULONGLONG command_chars = static_cast<DWORD>(lstrlenW(command_line));
  const ULONGLONG appended_chars = static_cast<DWORD>(lstrlenW(appended));
  const ULONGLONG version_chars = static_cast<DWORD>(lstrlenW(version));
  // Summed in 64 bits, so a large extra_room cannot wrap round and pass the kMaxChars test.
  const ULONGLONG chars = command_chars + version_chars + appended_chars + extra_room + kSpareChars;
  if (chars > kMaxChars) return nullptr;
  WCHAR* result = static_cast<WCHAR*>(MemAlloc(static_cast<DWORD>(chars) * sizeof(WCHAR)));
  if (result == nullptr) return nullptr;
  WCHAR* const limit = result + (chars - 1);
  // The range ends at split.arguments, not token_end, so the original whitespace stays and a blank
  // joins it: "a.exe" /S with version text /V and nothing appended becomes "a.exe", two blanks,
  // /V, two blanks, /S.
  WCHAR* at = StrCopyRange(result, command_line, split.arguments, limit);
  at = StrCopyBounded(at, QMB_W(" "), limit);
  at = StrCopyBounded(at, version, limit);
  at = StrCopyBounded(at, QMB_W(" "), limit);
  at = StrCopyBounded(at, appended, limit);
  at = StrCopyBounded(at, QMB_W(" "), limit);
  StrCopyBounded(at, split.arguments, limit);
  return result;
}

}  // namespace

CommandLineSplit SplitCommandLine(LPCWSTR command_line) {
  LPCWSTR p = command_line;
  if (*p == '"' || *p == '\'') {
    const WCHAR quote = *p++;
    while (*p != 0) {
      if (*p != quote) {
        ++p;
      } else if (p[1] == quote) {
        // Steps over both quotes of a pair: in "a""b"c d the token closes after b, still takes in
        // c, and the arguments start at d.
        p += 2;
      } else {
        ++p;
        break;
      }
    }
  }
  while (*p != 0 && !IsBlank(*p)) ++p;
  CommandLineSplit split;
  split.token_end = p;
  while (IsBlank(*p)) ++p;
  split.arguments = p;
  return split;
}

WCHAR* BuildEngineCommandLine(LPCWSTR module_path, DWORD extra_room) {
  WCHAR* version = GetVersionArguments(module_path);
  if (version == nullptr) version = EmptyString();
  if (version == nullptr) return nullptr;
  WCHAR* appended = GetAppendedArguments(module_path);
  if (appended == nullptr) appended = EmptyString();
  WCHAR* result = nullptr;
  // Null here means that even the empty substitute could not be allocated; result then stays null
  // and version is still released below.
  if (appended != nullptr) result = Join(GetCommandLineW(), version, appended, extra_room);
  MemFree(version);
  MemFree(appended);
  return result;
}
