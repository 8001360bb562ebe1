// How a problem reaches the user: one line on standard error and exit code 1 (2 for the command
// line), also for an exception that escapes a command and for standard output that cannot be
// written. Part of the qmbpack tool (tools/qmbpack/).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>

#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace {

// Every message goes out through TerminalText: what it quotes from a file or the command line
// cannot steer the terminal or break the one line.
void Say(const std::string& message) {
  std::fprintf(stderr, "qmbpack: %s\n", TerminalText(message).c_str());
}

}  // namespace

std::string g_last_failure;

int Fail(const std::string& message) {
  Say(message);
  g_last_failure = message;
  return kExitInput;
}

const std::string& LastFailure() { return g_last_failure; }

int Usage(const std::string& message) {
  Say(message);
  return kExitUsage;
}

void Warn(const std::string& message) { Say(message); }

std::string Quote(const std::string& path) { return "\"" + path + "\""; }

namespace {

// The reason of the first failed write to standard output, taken when the failure is first seen:
// a failed flush empties the buffer, so a later flush succeeds and says nothing, and the errno of
// the write that failed is the last one set. 0 while none is known.
int g_output_error = 0;

bool NoteOutputFailure(int error) {
  if (std::ferror(stdout) == 0 && std::cout.good()) return false;
  if (g_output_error == 0) g_output_error = error;
  return true;
}

}  // namespace

bool StandardOutputFailed() { return NoteOutputFailure(errno); }

bool FlushOutput() {
  const int before = errno;
  errno = 0;
  std::cout.flush();
  std::fflush(stdout);
  return !NoteOutputFailure(errno != 0 ? errno : before);
}

int CheckStandardOutput(int code) {
  if (FlushOutput()) return code;
  if (code != kExitOk) return code;  // the command's own line says what went wrong first
  return Fail(std::string("standard output: cannot be written") +
              (g_output_error != 0 ? std::string(": ") + std::strerror(g_output_error) : ""));
}

int RunGuarded(const std::function<int()>& command) {
  int code = kExitInput;
  try {
    code = command();
  } catch (const std::bad_alloc&) {
    FlushOutput();
    code = Fail("not enough memory");
  } catch (const std::exception& e) {
    FlushOutput();
    code = Fail(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    FlushOutput();
    code = Fail("unexpected failure");
  }
  return CheckStandardOutput(code);
}

}  // namespace qmbpack
