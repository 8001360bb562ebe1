// Progress of a long compression on standard error: bytes done, rate and time left, redrawn in
// place a few times a second, and only when standard error is a terminal. Part of the qmbpack
// tool (tools/qmbpack/).
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace qmbpack {

class Progress {
 public:
  // Shows nothing unless `enabled` and standard error is a terminal.
  Progress(std::string label, bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(uint64_t done, uint64_t total);
  // Clears the line; called by the destructor too.
  void Finish();

 private:
  std::string label_;
  bool active_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace qmbpack
