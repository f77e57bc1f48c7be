#include <windows.h>

#include <cstdio>

#include "base/logging_platform.h"

namespace base::logging_internal {

const char kLineEnd[] = "\r\n";

std::tm LocalTime(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

void WriteToStandardError(std::string_view bytes) {
  // Whatever the C runtime still holds goes first, so lines keep their order;
  // the line itself goes to the handle as it is (the runtime's text mode
  // would turn its "\r\n" into "\r\r\n").
  std::fflush(stderr);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

uint32_t SaveLastError() { return GetLastError(); }

void RestoreLastError(uint32_t saved) { SetLastError(saved); }

}  // namespace base::logging_internal
