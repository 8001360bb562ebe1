// Temporary output beside the target, renamed into place when complete, removed otherwise, also
// when an interrupting signal ends the process.
#include "pack/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "pack/input_file.h"
#include "pack/os.h"
#include "pack/os_tree.h"
#include "pack/problem.h"

namespace qmb::pack {
namespace fs = std::filesystem;
namespace {

// The temporary files of the live outputs, for the signal handler: fixed storage, written before
// a slot is marked used, read by the handler with nothing but the system's remove calls. A slot
// holds a whole path, or a name inside an open folder.
constexpr int kSlots = 16;
constexpr size_t kPathRoom = 4096;
struct Slot {
  char path[kPathRoom];
  intptr_t folder;  // os::kNoHandle: `path` is a whole path
};
Slot g_slots[kSlots];
volatile std::sig_atomic_t g_used[kSlots];

int TakeSlot(const std::string& path, intptr_t folder) {
  if (path.size() >= kPathRoom) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] == 0) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].folder = folder;
      g_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void ReleaseSlot(int slot) {
  if (slot >= 0) g_used[slot] = 0;
}

void RemoveTemporaries() {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] == 0) continue;
    if (g_slots[i].folder == os::kNoHandle) {
      os::RemoveFileNow(g_slots[i].path);
    } else {
      os::RemoveIn(g_slots[i].folder, g_slots[i].path);
    }
  }
}

}  // namespace

std::string TemporaryPath::Reserve(const std::string& target) {
  Discard();
  target_ = target;
  std::error_code error;
  fs::path path = fs::u8path(target);
  // A symbolic link is written through: its target is replaced, the link stays.
  if (fs::is_symlink(fs::symlink_status(SystemPath(target), error))) {
    const fs::path resolved = fs::canonical(SystemPath(target), error);
    if (error) return Describe(target, "is a symbolic link that leads nowhere: " + error.message());
    path = resolved;
    target_ = resolved.u8string();
  }
  if (fs::is_directory(SystemPath(target_), error)) return Describe(target, "is a folder");
  const std::string folder = path.has_parent_path() ? path.parent_path().u8string() : ".";
  if (!fs::is_directory(SystemPath(folder), error))
    return Describe(target, "its folder does not exist");
  // A short name in the target's folder, so that a target name near the length limit leaves room
  // for it.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".qmb%08x.tmp", static_cast<unsigned>(random()));
    const std::string candidate = (fs::u8path(folder) / name).u8string();
    if (fs::exists(fs::symlink_status(SystemPath(candidate), error))) continue;
    // Registered before anything is created, so that an interruption right after the creation
    // removes it.
    path_ = candidate;
    slot_ = TakeSlot(candidate, os::kNoHandle);
    return "";
  }
  return Describe(target, "no free temporary name beside it");
}

std::string TemporaryPath::Commit() {
  const std::string reason = os::RenameOver(path_, target_);
  if (!reason.empty()) {
    const std::string message = Describe(target_, "cannot be replaced: " + reason);
    Discard();
    return message;
  }
  path_.clear();
  ReleaseSlot(slot_);
  slot_ = -1;
  return "";
}

void TemporaryPath::Discard() {
  if (!path_.empty()) {
    std::error_code error;
    fs::remove(SystemPath(path_), error);
    path_.clear();
  }
  ReleaseSlot(slot_);
  slot_ = -1;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  temp_.Discard();
}

std::string OutputFile::Failed(const std::string& what) {
  const std::string message = Describe(temp_.target(), what);
  Discard();
  return message;
}

std::string OutputFile::Create(const std::string& target) {
  Discard();
  size_ = 0;
  at_end_ = true;
  // A name taken between the reservation and the exclusive creation is given up for another.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string problem = temp_.Reserve(target);
    if (!problem.empty()) return problem;
    std::string reason;
    file_ = os::CreateOutputFile(temp_.path(), &reason);
    if (file_ != nullptr) return "";
    temp_.Discard();
    if (reason != "exists") return Describe(target, "cannot create a file beside it: " + reason);
  }
  return Describe(target, "no free temporary name beside it");
}

std::string OutputFile::Write(const uint8_t* data, size_t size) {
  if (file_ == nullptr) return Describe(temp_.target(), "not open for writing");
  if (!at_end_ && !os::SeekFile(file_, size_))
    return Failed(std::string("seek failed: ") + std::strerror(errno));
  at_end_ = true;
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
    return Failed(std::string("write failed: ") + std::strerror(errno));
  }
  size_ += size;
  return "";
}

std::string OutputFile::WriteZeros(uint64_t count) {
  static const uint8_t kZeros[4096] = {};
  while (count > 0) {
    const size_t step = count < sizeof kZeros ? static_cast<size_t>(count) : sizeof kZeros;
    std::string error = Write(kZeros, step);
    if (!error.empty()) return error;
    count -= step;
  }
  return "";
}

std::string OutputFile::WriteAt(uint64_t offset, const uint8_t* data, size_t size) {
  if (file_ == nullptr) return Describe(temp_.target(), "not open for writing");
  if (offset > size_ || size > size_ - offset) return Failed("write beyond the end of the output");
  if (!os::SeekFile(file_, offset))
    return Failed(std::string("seek failed: ") + std::strerror(errno));
  at_end_ = false;
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
    return Failed(std::string("write failed: ") + std::strerror(errno));
  }
  return "";
}

std::string OutputFile::Commit() {
  if (file_ == nullptr) return Describe(temp_.target(), "not open for writing");
  const bool flushed = std::fflush(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) return Failed(std::string("write failed: ") + std::strerror(errno));
  return temp_.Commit();
}

int HoldTemporary(intptr_t folder, const std::string& name) { return TakeSlot(name, folder); }

void ReleaseTemporary(int slot) { ReleaseSlot(slot); }

void InstallInterruptCleanup() { os::OnInterrupt(RemoveTemporaries); }

}  // namespace qmb::pack
