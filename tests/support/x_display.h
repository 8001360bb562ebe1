// A virtual X display of one test's own: Xvfb on a free display number (it picks one and tells it
// through -displayfd), started by the test and ended by its pid when the object goes, and the X
// clients the tests run on it (xdotool, ImageMagick's import and convert), each with a time-out.
// Host side of the end-to-end tests.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace qmbtest {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay() { Stop(); }

  // Starts Xvfb with one screen of `screen` (WIDTHxHEIGHTxDEPTH), its output going to `log_path`.
  // Returns "" once it accepts clients, else why it could not start (it is then gone again).
  std::string Start(const std::string& log_path, const std::string& screen = "640x480x24",
                    int seconds = 30) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return "no pipe";
    const std::string fd = std::to_string(ready[1]);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDONLY);
      const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(log, 1);
      dup2(log, 2);
      fcntl(ready[1], F_SETFD, 0);  // the one descriptor Xvfb is to keep
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    if (pid_ < 0) {
      close(ready[0]);
      return "fork failed";
    }
    // Xvfb writes the display number and a line feed once it is ready; end of file means it died.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p = {ready[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[32];
      const ssize_t n = read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(ready[0]);
    if (number.find('\n') == std::string::npos ||
        number.find_first_not_of("0123456789\n") != std::string::npos) {
      const int status = Stop();
      std::ifstream in(log_path);
      std::stringstream log;
      log << in.rdbuf();
      return (status == 127
                  ? std::string("Xvfb is not installed")
                  : "Xvfb gave no display number (status " + std::to_string(status) + ")") +
             (log.str().empty() ? "" : ": " + log.str());
    }
    name_ = ":" + number.substr(0, number.find('\n'));
    return "";
  }

  // Ends Xvfb (SIGTERM, SIGKILL after five seconds) and returns its exit status (128 + signal
  // when a signal ended it), -1 when none was running.
  int Stop() {
    if (pid_ <= 0) return -1;
    const pid_t pid = pid_;
    pid_ = -1;
    name_.clear();
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 50 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (done == 0) {
        kill(pid, SIGKILL);
        done = waitpid(pid, &status, 0);
      }
    }
    if (done != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& name() const { return name_; }  // ":N"

  // Runs an X client on this display, ended after `seconds` (status 124 then).
  ChildResult Run(const std::vector<std::string>& args, int seconds = 30) const {
    std::vector<std::string> command = {"timeout", "-k", "5", std::to_string(seconds)};
    command.insert(command.end(), args.begin(), args.end());
    return RunChild(command, {{"DISPLAY", name_}});
  }

  // The first mapped top-level window whose title is `title` exactly, as xdotool's decimal id;
  // "" when there is none.
  std::string FindWindow(const std::string& title) const {
    const ChildResult r =
        Run({"xdotool", "search", "--maxdepth", "1", "--onlyvisible", "--name", "^" + title + "$"});
    if (r.status != 0) return "";
    const std::string id = r.out.substr(0, r.out.find('\n'));
    return id.find_first_not_of("0123456789") == std::string::npos ? id : "";
  }

  // Where the window is on the screen, its frame included; all zero when xdotool cannot tell.
  WindowGeometry Geometry(const std::string& window) const {
    WindowGeometry g;
    const ChildResult r = Run({"xdotool", "getwindowgeometry", "--shell", window});
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos ||
          line.find_first_not_of("0123456789", eq + 1) != std::string::npos)
        continue;
      const int value = std::stoi(line.substr(eq + 1));
      const std::string key = line.substr(0, eq);
      if (key == "X")
        g.x = value;
      else if (key == "Y")
        g.y = value;
      else if (key == "WIDTH")
        g.width = value;
      else if (key == "HEIGHT")
        g.height = value;
    }
    return g;
  }

  // A screenshot of the whole screen into `png`; "" on success, else import's complaint.
  std::string Screenshot(const std::string& png) const {
    const ChildResult r = Run({"import", "-window", "root", png});
    return r.status == 0 ? "" : "import: status " + std::to_string(r.status) + ": " + r.err;
  }

  // The number of distinct colours of `area` in the image `png`; 0 when it cannot be read. A
  // window whose contents are not drawn yet is one or two flat colours.
  unsigned Colours(const std::string& png, const WindowGeometry& area) const {
    const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                             std::to_string(area.x) + "+" + std::to_string(area.y);
    const ChildResult r = Run({"convert", png, "-crop", crop, "+repage", "-format", "%k", "info:"});
    if (r.status != 0 || r.out.empty() ||
        r.out.find_first_not_of("0123456789") != std::string::npos)
      return 0;
    return static_cast<unsigned>(std::stoul(r.out));
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace qmbtest
