// How a problem reaches the user: one line on standard error and exit code 1, also for an
// exception that escapes a command. Part of the qmbpack tool (tools/qmbpack/).
#include <cstdio>
#include <exception>
#include <new>

#include "tools/qmbpack/commands.h"

namespace qmbpack {

int Fail(const std::string& message) {
  std::fprintf(stderr, "qmbpack: %s\n", message.c_str());
  return kExitInput;
}

int RunGuarded(const std::function<int()>& command) {
  try {
    return command();
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    return Fail("not enough memory");
  } catch (const std::exception& e) {
    std::fflush(stdout);
    return Fail(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    std::fflush(stdout);
    return Fail("unexpected failure");
  }
}

}  // namespace qmbpack
