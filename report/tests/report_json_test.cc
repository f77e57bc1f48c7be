/*
 * Checks the exact text BuildReportJson writes. The creation time cannot be known beforehand, so
 * each case gives the text up to it, and ExpectRecord checks the rest against clock readings taken
 * around the call.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>

#include "report/report_queue.h"

namespace {

// Builds a record and checks it byte for byte against `expected_before_time`
// followed by the creation time, "}" and a line feed.
void ExpectRecord(const std::string& kind, const std::map<std::string, std::string>& fields,
                  const std::string& expected_before_time) {
  const int64_t before = std::time(nullptr);
  std::string json;
  ASSERT_TRUE(BuildReportJson(kind, fields, &json));
  const int64_t after = std::time(nullptr);
  // Stops here on a mismatch, since substr below would throw if the record were shorter than the
  // prefix.
  ASSERT_EQ(json.compare(0, expected_before_time.size(), expected_before_time), 0) << json;
  // The 2 leaves out the closing brace and line feed: a 12-character tail gives 10 digits.
  const std::string time_text =
      json.substr(expected_before_time.size(), json.size() - expected_before_time.size() - 2);
  const int64_t time = std::stoll(time_text);
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  // Rebuilding the whole text catches what stoll lets pass, such as a blank after the digits.
  EXPECT_EQ(json, expected_before_time + std::to_string(time) + "}\n");
  EXPECT_EQ(json.find('\0'), std::string::npos);
}

TEST(BuildReportJsonTest, RecordsInTheFastWriterForm) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> fields;
    std::string expected;
  };
  // Fields are listed name first but expected code first, because std::map sorts the keys. The
  // four-byte character U+1F600 must come out as the surrogate pair d83d, de00.
  const Case cases[] = {
      {"start event",
       {{"pzt_name", "patch.upgrade"}, {"pzt_code", "patch.startupdater"}},
       R"({"event":"pz_tech_err","keys":{"pzt_code":"patch.startupdater","pzt_name":"patch.upgrade"},"time":)"},
      {"Chinese detail, lower-case escapes",
       {{"pzt_name", "patch.upgrade"},
        {"pzt_code", "patch.vold.err"},
        {"pzt_detail", "\xE7\x89\x88\xE6\x9C\xAC\xE4\xB8\x8D\xE7\xAC\xA6 1.0#2.0"}},  // 版本不符
       R"({"event":"pz_tech_err","keys":{"pzt_code":"patch.vold.err","pzt_detail":"\u7248\u672c\u4e0d\u7b26 1.0#2.0","pzt_name":"patch.upgrade"},"time":)"},
      {"quotes, backslashes, control characters and a character above U+FFFF",
       {{"pzt_detail", "a\"b\\c\n\t\x01 \xF0\x9F\x98\x80"}},
       R"({"event":"pz_tech_err","keys":{"pzt_detail":"a\"b\\c\n\t\u0001 \ud83d\ude00"},"time":)"},
      {"no fields", {}, R"({"event":"pz_tech_err","keys":{},"time":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRecord("pz_tech_err", c.fields, c.expected);
  }
}

}  // namespace
