// The progress line.
#include "tools/qmbpack/progress.h"

#include <cstdio>

#include "tools/qmbpack/os.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {

// Draws one status line on standard error and redraws it in place. Whether to draw is settled
// once, here; Update then returns at once when inactive, and otherwise redraws at most every 200
// ms, except that reaching the total always draws. Finish erases the line only if one was drawn,
// so calling it again from the destructor does nothing.
Progress::Progress(std::string label, bool enabled)
    : label_(std::move(label)),
      active_(enabled && os::IsConsole(stderr)),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() { Finish(); }

void Progress::Update(uint64_t done, uint64_t total) {
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  if (done < total && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string left = "--:--";
  if (rate > 0 && done > 0) {
    // With 10 MB of 40 done in 5 seconds the rate is 2 MB/s, which leaves 15 seconds, shown as
    // "0:15".
    const uint64_t s = static_cast<uint64_t>(static_cast<double>(total - done) / rate);
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(s / 60),
                  static_cast<unsigned>(s % 60));
    left = text;
  }
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
  std::fprintf(stderr, "\r%s: %s of %s (%d%%), %s/s, %s left\033[K", label_.c_str(),
               SizeText(done).c_str(), SizeText(total).c_str(), percent,
               SizeText(static_cast<uint64_t>(rate)).c_str(), left.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Finish() {
  if (drawn_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }
  drawn_ = false;
}

}  // namespace qmbpack
