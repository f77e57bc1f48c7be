/*
 * Checks how a log line is laid out, how severities are named and which LOG statements produce
 * output. FormatLogLine and SeverityName are called directly. The LoggingTest fixture installs
 * Capture as the sink, which collects finished lines in lines_ by way of g_lines, and puts the
 * former sink back afterwards. The Windows part installs no sink and instead reads what arrived on
 * standard error from a file.
 */
#include "base/logging.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/text.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

// The line end of the platform's text files.
#ifdef _WIN32
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n";
#endif

// Capture is a plain function without an object, so it finds the running fixture's vector through
// this pointer.
std::vector<std::string>* g_lines = nullptr;
void Capture(const std::string& line) { g_lines->push_back(line); }

class LoggingTest : public ::testing::Test {
 protected:
  // The pointer is set before the sink goes in, and TearDown takes the sink out before clearing
  // it, so Capture does not meet a null pointer.
  void SetUp() override {
    g_lines = &lines_;
    previous_ = SetLogSinkForTesting(&Capture);
  }
  void TearDown() override {
    SetLogSinkForTesting(previous_);
    g_lines = nullptr;
  }
  std::vector<std::string> lines_;
  LogSink previous_ = nullptr;
};

TEST(LogFormatTest, LayoutOfALine) {
  struct tm t {};
  // tm counts years from 1900 and months from 0, so month 2 is March and prints as 03.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  t.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected text holds in any time zone. The 42
  // milliseconds must print as three digits, 042.
  int64_t ms = static_cast<int64_t>(mktime(&t)) * 1000 + 42;
  EXPECT_EQ(FormatLogLine(LOG_ERROR, "/src/tools/setupmender/nsis_extractor.cc", 123,
                          "Open archive failed", ms),
            std::string("[0307/090503.042:ERROR:nsis_extractor.cc(123)] Open archive failed") + kLineEnd);
  // Windows source paths name the file after their last backslash.
  EXPECT_EQ(FormatLogLine(LOG_ERROR, "C:\\src\\common\\t_file.cc", 7, "x", ms),
            std::string("[0307/090503.042:ERROR:t_file.cc(7)] x") + kLineEnd);
}

TEST(LogFormatTest, SeverityNames) {
  EXPECT_EQ(SeverityName(LOG_INFO), "INFO");
  EXPECT_EQ(SeverityName(LOG_WARNING), "WARNING");
  EXPECT_EQ(SeverityName(LOG_ERROR), "ERROR");
  EXPECT_EQ(SeverityName(LOG_FATAL), "FATAL");
  // A negative severity gives VERBOSE and its number without the sign; 4 matches no name.
  EXPECT_EQ(SeverityName(-2), "VERBOSE2");
  EXPECT_EQ(SeverityName(4), "UNKNOWN");
}

TEST_F(LoggingTest, ErrorAndFatalAreWrittenInfoAndWarningDropped) {
  LOG(INFO) << "info";
  LOG(WARNING) << "warning";
  LOG(ERROR) << "error " << 7;
  // FATAL only writes its line here; the process goes on to the checks below.
  LOG(FATAL) << "fatal";
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(testing_support::ErrorLines(lines_[0]),
            std::vector<std::string>{"logging_test.cc: error 7"});
  EXPECT_TRUE(lines_[0].ends_with(kLineEnd));
  EXPECT_EQ(lines_[0].find("\r\r"), std::string::npos);
  EXPECT_NE(lines_[1].find(":FATAL:"), std::string::npos);
}

TEST_F(LoggingTest, WideTextIsUtf8) {
  LOG(ERROR) << u"ExtractSetupToBin Fail " << u"/tmp/中文.exe";
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(std::string("ExtractSetupToBin Fail /tmp/\xE4\xB8\xAD\xE6\x96\x87.exe") + kLineEnd),
            std::string::npos);
}

TEST_F(LoggingTest, ErrnoIsPreserved) {
  errno = ENOENT;
  LOG(ERROR) << "x";
  EXPECT_EQ(errno, ENOENT);
}

#ifdef _WIN32
// Standard error of this process pointed at a file for the life of the object.
class StandardErrorToFile {
 public:
  explicit StandardErrorToFile(const std::string& path) : saved_(GetStdHandle(STD_ERROR_HANDLE)) {
    file_ = CreateFileW(platform::Utf16ToWide(platform::Utf8ToUtf16(path)).c_str(), GENERIC_WRITE,
                        FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  // The old handle goes back before the file is closed, so standard error does not point at a
  // closed handle.
  ~StandardErrorToFile() {
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    CloseHandle(file_);
  }

 private:
  HANDLE saved_;
  HANDLE file_;
};

// What reaches standard error on Windows: the line's bytes as they are (UTF-8,
// one CR LF), and the thread's last error as it was, which callers often read
// right after logging a failure.
TEST(LoggingStandardErrorTest, BytesAndLastErrorWindows) {
  testing_support::TempDir dir;
  const std::string path = dir.Join("stderr.txt");
  {
    // The block ends before the file is read, which closes it first.
    StandardErrorToFile redirect(path);
    // One nonzero code and, further down, zero: logging must neither clear an error nor leave one
    // behind.
    SetLastError(ERROR_SHARING_VIOLATION);
    LOG(ERROR) << u"\u4e2d\u6587";
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
    SetLastError(ERROR_SUCCESS);
    LOG(FATAL) << "second";
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SUCCESS});
    LOG(INFO) << "dropped";
  }
  const std::string text = testing_support::ReadFile(path);
  const std::vector<std::string> lines = testing_support::ErrorLines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], "logging_test.cc: \xE4\xB8\xAD\xE6\x96\x87");
  // The bracket that opens the second line must follow the first line's CR LF directly.
  EXPECT_NE(text.find("\xE4\xB8\xAD\xE6\x96\x87\r\n["), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("] second\r\n")) << text;
  EXPECT_EQ(text.find("\r\r"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
}
#endif

}  // namespace
}  // namespace base
