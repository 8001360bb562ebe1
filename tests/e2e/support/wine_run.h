// Running a program of the Windows build under Wine from a host test: through cmake/wine-run.sh
// (the Windows build's prefix, no display, a time-out), with extra environment variables, its
// standard output and error captured. Host build of the end-to-end tests only: QMB_WINE_RUN,
// QMB_WINDOWS_BIN and QMB_WINE_PREFIX are set by tests/e2e/CMakeLists.txt.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qmbe2e {

struct WineResult {
  int status = -1;  // the exit status of wine-run.sh (8 bits; 124 or 137 after the time-out)
  std::string out;
  std::string err;
};

// A file of the Windows build's bin folder.
inline std::string WindowsBinary(const std::string& name) { return std::string(QMB_WINDOWS_BIN) + "/" + name; }

// Runs `args` (the program first: a host path to a .exe, or a name Wine finds) and waits for it.
inline WineResult RunWine(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {},
                          int timeout_seconds = 120) {
  WineResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return result;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    setenv("QMB_WINE_PREFIX", QMB_WINE_PREFIX, 1);
    setenv("QMB_WINE_TIMEOUT", std::to_string(timeout_seconds).c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    std::string runner = QMB_WINE_RUN;
    argv.push_back(runner.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (chdir(QMB_WINDOWS_BIN) != 0) _exit(126);
    execv(runner.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (child < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // Both pipes are drained together, so that neither can fill up and stall the child.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace qmbe2e
