// Diagnostic lines: "[MMDD/HHMMSS.mmm:SEVERITY:file.cc(123)] message".
// ERROR and FATAL lines go to standard error, flushed line by line; INFO and
// WARNING lines are composed but dropped. A line ends with "\r\n" on Windows,
// "\n" on POSIX. Writing a line leaves errno (and on Windows the thread's
// last error, GetLastError) as it was.
//
//   LOG(ERROR) << "Open archive failed";
//   LOG(ERROR) << u"ExtractSetupToBin Fail " << path;   // UTF-16 is written as UTF-8
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace base {

using LogSeverity = int;
constexpr LogSeverity LOG_INFO = 0;
constexpr LogSeverity LOG_WARNING = 1;
constexpr LogSeverity LOG_ERROR = 2;
constexpr LogSeverity LOG_FATAL = 3;

// "INFO", "WARNING", "ERROR", "FATAL"; "VERBOSE<n>" for -n; "UNKNOWN" above 3.
std::string SeverityName(LogSeverity severity);

// The whole line for a message, without writing it. `now_ms` is the wall-clock
// time in milliseconds since the epoch, rendered in local time.
std::string FormatLogLine(LogSeverity severity, std::string_view file, int line,
                          std::string_view message, int64_t now_ms);

// Where ERROR and FATAL lines go; standard error unless a test redirects it.
// Returns the previous sink. A null sink means standard error.
using LogSink = void (*)(const std::string& line);
LogSink SetLogSinkForTesting(LogSink sink);

class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
  int saved_errno_;
  uint32_t saved_last_error_;
  std::ostringstream stream_;
};

}  // namespace base

// Wide text in diagnostic lines is written as UTF-8.
std::ostream& operator<<(std::ostream& out, std::u16string_view text);
std::ostream& operator<<(std::ostream& out, const std::u16string& text);
std::ostream& operator<<(std::ostream& out, const char16_t* text);

#define LOG(severity) ::base::LogMessage(__FILE__, __LINE__, ::base::LOG_##severity).stream()
