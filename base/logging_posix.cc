/*
 * Supplies the POSIX side of line writing through C stdio, with no second error value to keep
 * beside errno.
 */
#include <cstdio>

#include "base/logging_platform.h"

namespace base::logging_internal {

const char kLineEnd[] = "\n";

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  // Fills the caller's own struct, so threads share no buffer.
  localtime_r(&seconds, &local);
  return local;
}

void WriteToStandardError(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

uint32_t SaveLastError() { return 0; }

void RestoreLastError(uint32_t) {}

}  // namespace base::logging_internal
