// What a release run shows while it works. On a terminal: one line per pair
// with its phase and time so far, and an overall bar, redrawn in place. Into
// a file or pipe (a CI log): one line per pair as it finishes. Thread-safe.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tools/admin/release_pair.h"

namespace admin::release {

// Whether standard output is a terminal that follows cursor movements.
bool StdoutIsTerminal();

class Progress {
 public:
  // One line per label (the pairs, in order).
  Progress(std::vector<std::string> labels, bool terminal);

  void Set(size_t pair, Phase phase);
  // The pair ended (done, reused or failed); `text` says how.
  void Finish(size_t pair, Phase phase, const std::string& text);
  // Redraws the terminal lines (their clocks move); nothing into a file.
  void Tick();

 private:
  struct Line {
    std::string label;
    Phase phase = Phase::kQueued;
    std::chrono::steady_clock::time_point since;
    std::string text;
  };
  void DrawLocked();

  std::mutex mutex_;
  const bool terminal_;
  bool drawn_ = false;
  std::vector<Line> lines_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace admin::release
