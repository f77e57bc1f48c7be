/*
 * Turns one logging statement into one line of text and passes it to a sink. A LogMessage saves
 * the thread's error values when it is built, collects the streamed text, and does its real work
 * in the destructor: format, write, then put the error values back. The sink is one pointer for
 * the whole process, looked up at each write.
 */
#include "base/logging.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/logging_platform.h"
#include "platform/text.h"

namespace base {
namespace {

LogSink g_sink = nullptr;

// Cuts after the last slash of either kind, so "a/b\c.cc" gives "c.cc". The result points into
// `path` and must not outlive it.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SeverityName(LogSeverity severity) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  // Widened before the negation because the lowest int has no positive counterpart. Handling
  // negatives first, then values above 3, keeps the index below within the table.
  if (severity < 0) return "VERBOSE" + std::to_string(-static_cast<int64_t>(severity));
  if (severity > LOG_FATAL) return "UNKNOWN";
  return kNames[severity];
}

std::string FormatLogLine(LogSeverity severity, std::string_view file, int line,
                          std::string_view message, int64_t now_ms) {
  const std::tm local = logging_internal::LocalTime(static_cast<std::time_t>(now_ms / 1000));
  char stamp[32];
  // tm_mon counts from 0, hence the + 1. March 5, 07:08:09 and 42 ms gives "0305/070809.042".
  std::snprintf(stamp, sizeof stamp, "%02d%02d/%02d%02d%02d.%03d", local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now_ms % 1000));
  std::string out;
  out.reserve(message.size() + 64);
  out += '[';
  out += stamp;
  out += ':';
  out += SeverityName(severity);
  out += ':';
  out += BaseName(file);
  out += '(';
  out += std::to_string(line);
  out += ")] ";
  out += message;
  out += logging_internal::kLineEnd;
  return out;
}

LogSink SetLogSinkForTesting(LogSink sink) {
  LogSink previous = g_sink;
  g_sink = sink;
  return previous;
}

// The error values are read before any operand is streamed, so a conversion in the statement
// cannot change what is restored.
LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file),
      line_(line),
      severity_(severity),
      saved_errno_(errno),
      saved_last_error_(logging_internal::SaveLastError()) {}

LogMessage::~LogMessage() {
  if (severity_ >= LOG_ERROR) {
    int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::string text = FormatLogLine(severity_, file_, line_, stream_.str(), now_ms);
    if (g_sink) {
      g_sink(text);
    } else {
      logging_internal::WriteToStandardError(text);
    }
  }
  // Restored last, since formatting and writing may change both values, and restored for dropped
  // severities too.
  errno = saved_errno_;
  logging_internal::RestoreLastError(saved_last_error_);
}

}  // namespace base

std::ostream& operator<<(std::ostream& out, std::u16string_view text) {
  return out << platform::Utf16ToUtf8(text);
}
std::ostream& operator<<(std::ostream& out, const std::u16string& text) {
  return out << std::u16string_view(text);
}
std::ostream& operator<<(std::ostream& out, const char16_t* text) {
  // A string view cannot be built from a null pointer, so null prints as nothing.
  return out << std::u16string_view(text ? text : u"");
}
