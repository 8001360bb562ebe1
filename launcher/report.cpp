// The launcher's only report: one message, debugger output and a message box.
#include <stdarg.h>

#include "launcher/launch.h"

namespace {
// wvsprintfA writes at most 1,024 bytes; the rest is slack that is never written.
char g_message[1032];
}  // namespace

void ReportFatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  wvsprintfA(g_message, format, args);
  va_end(args);
  OutputDebugStringA(g_message);
  MessageBoxA(nullptr, g_message, "Loader", MB_OK | MB_ICONERROR | MB_SERVICE_NOTIFICATION);
}
