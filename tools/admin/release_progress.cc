#include "tools/admin/release_progress.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif


namespace admin::release {
namespace {

constexpr int kBarWidth = 30;

bool Ended(Phase phase) { return phase == Phase::kDone || phase == Phase::kReused || phase == Phase::kFailed; }

std::string Seconds(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

bool StdoutIsTerminal() {
#ifdef _WIN32
  // The display moves the cursor with escape sequences, which a console
  // follows only with virtual terminal processing on (Windows 10 and later);
  // a console without it gets the line-per-pair output.
  if (_isatty(_fileno(stdout)) == 0) return false;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return GetConsoleMode(out, &mode) && SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

Progress::Progress(std::vector<std::string> labels, bool terminal) : terminal_(terminal) {
  for (std::string& label : labels) lines_.push_back({std::move(label), Phase::kQueued, start_, ""});
  std::lock_guard<std::mutex> lock(mutex_);
  if (terminal_) DrawLocked();
}

void Progress::Set(size_t pair, Phase phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_[pair].phase = phase;
  lines_[pair].since = std::chrono::steady_clock::now();
  if (terminal_) DrawLocked();
}

void Progress::Finish(size_t pair, Phase phase, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_[pair].phase = phase;
  lines_[pair].text = text;
  if (terminal_) {
    DrawLocked();
  } else {
    std::printf("%s: %s\n", lines_[pair].label.c_str(), text.c_str());
    std::fflush(stdout);
  }
}

void Progress::Tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (terminal_) DrawLocked();
}

void Progress::DrawLocked() {
  // Back to the first line of the block drawn last time, then every line
  // anew (ESC[2K clears the rest of an old, longer line).
  if (drawn_) std::printf("\x1b[%zuA", lines_.size() + 1);
  const auto now = std::chrono::steady_clock::now();
  size_t ended = 0;
  for (const Line& line : lines_) {
    std::string state;
    if (Ended(line.phase)) {
      ++ended;
      state = line.text;
    } else if (line.phase == Phase::kQueued) {
      state = "queued";
    } else {
      state = std::string(PhaseName(line.phase)) + " " + Seconds(now - line.since);
    }
    std::printf("\x1b[2K%s: %s\n", line.label.c_str(), state.c_str());
  }
  const int filled = lines_.empty() ? kBarWidth : static_cast<int>(kBarWidth * ended / lines_.size());
  std::printf("\x1b[2K[%s%s] %zu/%zu pairs, %s\n", std::string(filled, '#').c_str(),
              std::string(kBarWidth - filled, '-').c_str(), ended, lines_.size(), Seconds(now - start_).c_str());
  std::fflush(stdout);
  drawn_ = true;
}

}  // namespace admin::release
