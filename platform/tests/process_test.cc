#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace platform {
namespace {

TEST(SplitCommandLineTest, FollowsCommandLineToArgvRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"", {}},
      {u" \t ", {}},
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"  prog \t a  ", {u"prog", u"a"}},
      {u"\"/opt/my tools/x\" -apply \"a b\" \"c\"", {u"/opt/my tools/x", u"-apply", u"a b", u"c"}},
      // The program ends at its closing mark; the next argument may follow at once.
      {u"\"a b\"c d", {u"a b", u"c", u"d"}},
      // In the program, backslashes and marks mean nothing.
      {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
      {u"\"C:\\dir\\\"\" x", {u"C:\\dir\\", u" x"}},
      {u"pro\"g x", {u"pro\"g", u"x"}},
      {u"p \"a\\\"b\"", {u"p", u"a\"b"}},
      {u"p a\\\\\\\\\"b c\"", {u"p", u"a\\\\b c"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},
      {u"p \"a\\\\\"", {u"p", u"a\\"}},
      {u"p \"\"", {u"p", u""}},
      {u"p \"\" x", {u"p", u"", u"x"}},
      {u"p a\"b c\"d", {u"p", u"ab cd"}},
      // A doubled mark inside quotes is a literal mark and ends the quoting.
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"p \"a\"\"b c\"", {u"p", u"a\"b", u"c"}},
      {u"p \"\"\"", {u"p", u"\""}},
      {u"p \"\"\"\" x", {u"p", u"\" x"}},
      {u"p \\\"\"a b\"", {u"p", u"\"a b"}},
      {u"\"/x/setup.exe\" /NOMUTEX ", {u"/x/setup.exe", u"/NOMUTEX"}},
      {u"\"/x/setup.exe\" /NOMUTEX /S", {u"/x/setup.exe", u"/NOMUTEX", u"/S"}},
      {u"p \u4e2d\u6587 \"\u00e9 t\"", {u"p", u"\u4e2d\u6587", u"\u00e9 t"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << Utf16ToUtf8(c.line);
  }
}

// Every argument comes back whole from the command line QuoteArgument writes;
// one without marks or trailing backslashes is only put in marks.
TEST(QuoteArgumentTest, SplitCommandLineGivesTheArgumentBack) {
  struct Case {
    std::u16string arg;
    std::u16string quoted;
  } cases[] = {
      {u"", u"\"\""},
      {u"/tmp/old setup.exe.bin", u"\"/tmp/old setup.exe.bin\""},
      {u"C:\\work\\a b\\update.patch", u"\"C:\\work\\a b\\update.patch\""},
      {u"\u4e2d\u6587 \u00e9", u"\"\u4e2d\u6587 \u00e9\""},
      {u"/tmp/x\" -apply /etc/y", u"\"/tmp/x\\\" -apply /etc/y\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"C:\\out\\", u"\"C:\\out\\\\\""},
      {u"\\\\", u"\"\\\\\\\\\""},
      {u"\"\"", u"\"\\\"\\\"\""},
      {u"\t", u"\"\t\""},
  };
  for (const Case& c : cases) {
    const std::u16string quoted = QuoteArgument(c.arg);
    EXPECT_EQ(quoted, c.quoted) << Utf16ToUtf8(c.arg);
    EXPECT_EQ(SplitCommandLine(u"\"/x/courgette\" -gen " + quoted + u" " + quoted),
              (std::vector<std::u16string>{u"/x/courgette", u"-gen", c.arg, c.arg}))
        << Utf16ToUtf8(c.arg);
  }
}

}  // namespace
}  // namespace platform
