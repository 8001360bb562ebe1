// The setup engine's log: UTF-8 lines ended by CR LF, each written at once.
#include "installer/log.h"

#include "installer/text.h"

// Keeps the engine's optional log. LogLine joins its pieces into one Text, converts them to UTF-8
// and hands the line to a single WriteFile; LogNumber formats its value and goes through LogLine.
// The first failure stays in Error and turns later LogLine calls into no-ops, so callers need not
// check anything. LogOpen must come first, because it sets File and Error.
DWORD LogOpen(SetupLog* log, LPCWSTR path) {
  log->File = INVALID_HANDLE_VALUE;
  log->Error = 0;
  if (path == nullptr) return 0;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  log->File = file;
  return 0;
}

void LogLine(SetupLog* log, LPCWSTR a, LPCWSTR b, LPCWSTR c, LPCWSTR d) {
  if (log->File == INVALID_HANDLE_VALUE || log->Error) return;
  Text line = {};
  TextAppend(&line, a);
  TextAppend(&line, b);
  TextAppend(&line, c);
  TextAppend(&line, d);
  TextAppend(&line, QMB_W("\r\n"));
  if (line.Failed) {
    log->Error = ERROR_NOT_ENOUGH_MEMORY;
    TextFree(&line);
    return;
  }
  // One UTF-16 unit becomes at most 3 bytes; a surrogate pair becomes 4 bytes for 2 units.
  char* bytes = static_cast<char*>(MemAlloc(line.Length * 3 + 1));
  if (bytes == nullptr) {
    log->Error = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    const DWORD size = Utf8FromWide(line.Chars, line.Length, bytes);
    DWORD written = 0;
    if (!WriteFile(log->File, bytes, size, &written, nullptr))
      log->Error = GetLastError();
    else if (written != size)
      log->Error = ERROR_HANDLE_DISK_FULL;
  }
  MemFree(bytes);
  TextFree(&line);
}

void LogNumber(SetupLog* log, LPCWSTR label, ULONGLONG value, LPCWSTR tail) {
  Text number = {};
  TextAppendDecimal(&number, value);
  LogLine(log, label, TextChars(&number), tail);
  TextFree(&number);
}

void LogClose(SetupLog* log) {
  if (log->File != INVALID_HANDLE_VALUE) CloseHandle(log->File);
  log->File = INVALID_HANDLE_VALUE;
}
