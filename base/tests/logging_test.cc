#include "base/logging.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>

#include "tests/support/test_support.h"

namespace base {
namespace {

std::vector<std::string>* g_lines = nullptr;
void Capture(const std::string& line) { g_lines->push_back(line); }

class LoggingTest : public ::testing::Test {
 protected:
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
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  t.tm_isdst = -1;
  int64_t ms = static_cast<int64_t>(mktime(&t)) * 1000 + 42;
  EXPECT_EQ(FormatLogLine(LOG_ERROR, "/src/tools/setupmender/nsis_extractor.cc", 123,
                          "Open archive failed", ms),
            "[0307/090503.042:ERROR:nsis_extractor.cc(123)] Open archive failed\n");
}

TEST(LogFormatTest, SeverityNames) {
  EXPECT_EQ(SeverityName(LOG_INFO), "INFO");
  EXPECT_EQ(SeverityName(LOG_WARNING), "WARNING");
  EXPECT_EQ(SeverityName(LOG_ERROR), "ERROR");
  EXPECT_EQ(SeverityName(LOG_FATAL), "FATAL");
  EXPECT_EQ(SeverityName(-2), "VERBOSE2");
  EXPECT_EQ(SeverityName(4), "UNKNOWN");
}

TEST_F(LoggingTest, ErrorAndFatalAreWrittenInfoAndWarningDropped) {
  LOG(INFO) << "info";
  LOG(WARNING) << "warning";
  LOG(ERROR) << "error " << 7;
  LOG(FATAL) << "fatal";
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(testing_support::ErrorLines(lines_[0]),
            std::vector<std::string>{"logging_test.cc: error 7"});
  EXPECT_EQ(lines_[0].back(), '\n');
  EXPECT_NE(lines_[1].find(":FATAL:"), std::string::npos);
}

TEST_F(LoggingTest, WideTextIsUtf8) {
  LOG(ERROR) << u"ExtractSetupToBin Fail " << u"/tmp/中文.exe";
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("ExtractSetupToBin Fail /tmp/\xE4\xB8\xAD\xE6\x96\x87.exe\n"),
            std::string::npos);
}

TEST_F(LoggingTest, ErrnoIsPreserved) {
  errno = ENOENT;
  LOG(ERROR) << "x";
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace base
