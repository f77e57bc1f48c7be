// What writing a diagnostic line needs from the system (logging_posix.cc,
// logging_win.cc). Internal to base/logging.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

namespace base::logging_internal {

// The line end of the platform: "\r\n" on Windows, "\n" on POSIX.
extern const char kLineEnd[];

// `seconds` in local time.
std::tm LocalTime(std::time_t seconds);

// Writes the bytes to standard error unchanged and at once (no text-mode
// translation, nothing left buffered).
void WriteToStandardError(std::string_view bytes);

// The thread's last-error value beside errno (GetLastError on Windows; POSIX
// has only errno, so 0) and its restoration.
uint32_t SaveLastError();
void RestoreLastError(uint32_t saved);

}  // namespace base::logging_internal
