/*
 * Redraws one terminal line in place: Phase and Update both go through Show, which skips a
 * percentage already on display, and the destructor blanks the widest line drawn.
 */
#include "tools/differ/progress.h"

#include <algorithm>

namespace differ {

Progress::~Progress() {
  if (!enabled_ || width_ == 0) return;
  std::fprintf(out_, "\r%*s\r", static_cast<int>(width_), "");
  std::fflush(out_);
}

void Progress::Phase(const std::string& name) {
  phase_ = name;
  // No percentage equals -1, so the new name is drawn even if the last phase stood at 0.
  shown_ = -1;
  Show(0);
}

void Progress::Update(double fraction) {
  Show(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100));
}

void Progress::Show(int percent) {
  if (!enabled_ || percent == shown_) return;
  shown_ = percent;
  const std::string line = phase_ + " " + std::to_string(percent) + "%";
  // Blanks cover what a longer line before left.
  const int pad = static_cast<int>(width_ > line.size() ? width_ - line.size() : 0);
  std::fprintf(out_, "\r%s%*s", line.c_str(), pad, "");
  std::fflush(out_);
  width_ = std::max(width_, line.size());
}

}  // namespace differ
