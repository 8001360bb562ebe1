// The operating-system layer of the packaging library on Linux and other POSIX systems: output
// files created with O_EXCL, rename(2), signal handlers for the interrupt clean-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "pack/os.h"

namespace qmb::pack::os {
namespace {

void (*volatile g_remove_all)() = nullptr;

extern "C" void OnSignal(int signal_number) {
  if (g_remove_all != nullptr) g_remove_all();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

std::FILE* CreateOutputFile(const std::string& path, std::string* reason) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *reason = errno == EEXIST ? "exists" : std::strerror(errno);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) {
    *reason = std::strerror(errno);
    close(fd);
    unlink(path.c_str());
  }
  return file;
}

std::string CheckWritable(const std::string& path) {
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) return "";
  return std::strerror(errno);
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::string RenameOver(const std::string& from, const std::string& to) {
  struct stat old;
  if (stat(to.c_str(), &old) == 0) {
    // The owner and group of the file replaced, as far as this process may give them away; at
    // least the group, where this process is a member; else the new file keeps its own.
    if (chown(from.c_str(), old.st_uid, old.st_gid) != 0 &&
        chown(from.c_str(), static_cast<uid_t>(-1), old.st_gid) != 0) {
    }
    chmod(from.c_str(), old.st_mode & 07777);
  }
  if (rename(from.c_str(), to.c_str()) != 0) return std::strerror(errno);
  return "";
}

void OnInterrupt(void (*remove_all)()) {
  g_remove_all = remove_all;
  // A signal ignored at start (nohup, a background job) stays ignored.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (std::signal(signal_number, OnSignal) == SIG_IGN) std::signal(signal_number, SIG_IGN);
  }
}

void RemoveFileNow(const char* path) { unlink(path); }

}  // namespace qmb::pack::os
