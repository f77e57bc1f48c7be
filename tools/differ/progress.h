// What gen shows while it works, as zstd does: one line on standard error,
// rewritten in place, naming the phase and how far through it the run is
// ("matching executables  42%"), and cleared when the run ends. The program
// enables it only when standard error is a terminal; a disabled Progress
// writes nothing, so logs and pipes get no control characters.
#pragma once

#include <cstdio>
#include <string>

namespace differ {

class Progress {
 public:
  // Writes to `out` when `enabled`.
  Progress(bool enabled, std::FILE* out) : enabled_(enabled), out_(out) {}
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a phase at 0%.
  void Phase(const std::string& name);
  // How far through the current phase the run is, from 0 to 1; the line is
  // rewritten when the whole percentage changes.
  void Update(double fraction);

 private:
  void Show(int percent);

  bool enabled_;
  std::FILE* out_;
  std::string phase_;
  int shown_ = -1;
  size_t width_ = 0;  // of the line on the terminal
};

}  // namespace differ
