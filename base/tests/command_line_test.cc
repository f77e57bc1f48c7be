/*
 * Checks how CommandLine sorts arguments into switches and positional ones. A table drives one
 * parameterised test for single lookups, and the separate tests cover positional order, the
 * program name and, on POSIX, conversion from UTF-8.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace base {
namespace {

struct SwitchCase {
  // The test puts a program name in front, because the first element is not examined as a switch.
  std::vector<std::u16string> args;  // after the program
  const char* name;
  std::u16string expected;
  // Tells an empty value from a missing switch: "--oldv" and no switch at all both give u"", but
  // only the first is present.
  bool present;
};

// GoogleTest finds this by its name and argument types and uses it to show the case when a test
// fails.
void PrintTo(const SwitchCase& c, std::ostream* out) {
  for (const std::u16string& a : c.args) *out << "[" << platform::Utf16ToUtf8(a) << "] ";
  *out << c.name;
}

class CommandLineSwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(CommandLineSwitchTest, ValueOfSwitch) {
  const SwitchCase& c = GetParam();
  std::vector<std::u16string> argv{u"setupmender"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  CommandLine cl(argv);
  EXPECT_EQ(cl.GetSwitchValue(c.name), c.expected);
  EXPECT_EQ(cl.HasSwitch(c.name), c.present);
}

// The rows pin rules that are easy to break: the value starts after the first "=", so
// "--extra=a=b=c" gives "a=b=c"; a repeated switch takes its last value; a bare "--" ends switch
// parsing. In "---x=1" the prefix "--" is removed first, which leaves "-x" as the name.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineSwitchTest,
    ::testing::Values(
        SwitchCase{{u"--oldv=10.1.0.1234"}, "oldv", u"10.1.0.1234", true},
        SwitchCase{{u"-OLDV=10.1.0.1234"}, "oldv", u"10.1.0.1234", true},
        SwitchCase{{u"/oldv=10.1.0.1234"}, "oldv", u"10.1.0.1234", true},
        SwitchCase{{u"--ACTION=install"}, "action", u"install", true},
        SwitchCase{{u"--action=Install"}, "action", u"Install", true},  // values keep case
        SwitchCase{{u"--oldv"}, "oldv", u"", true},                    // no "=": empty value
        SwitchCase{{u"--extra="}, "extra", u"", true},
        SwitchCase{{u"--newv=1.0.0.1", u"--newv=2.0.0.2"}, "newv", u"2.0.0.2", true},
        SwitchCase{{u"--", u"--action=install"}, "action", u"", false},
        SwitchCase{{u"--extra=a=b=c"}, "extra", u"a=b=c", true},
        SwitchCase{{u"  --action=gen \t"}, "action", u"gen", true},  // argument trimmed
        SwitchCase{{u"---x=1"}, "-x", u"1", true},                   // "--" wins over "-"
        SwitchCase{{u"-"}, "", u"", false},                          // prefix alone: positional
        SwitchCase{{u"--"}, "", u"", false},
        SwitchCase{{u"action=gen"}, "action", u"", false},
        SwitchCase{{u"--extra=/S /D=C:\\x"}, "extra", u"/S /D=C:\\x", true},
        SwitchCase{{u"--Ünï=1"}, "Ünï", u"", false}));  // only ASCII letters are lowered

// "--x=1" is taken out as a switch, while "--" itself stays in the list and turns the later
// "--y=2" into a positional argument.
TEST(CommandLineTest, PositionalArgumentsAreKept) {
  CommandLine cl({u"prog", u"a", u"--x=1", u"--", u"--y=2", u"b"});
  EXPECT_EQ(cl.positional(), (std::vector<std::u16string>{u"a", u"--", u"--y=2", u"b"}));
  EXPECT_EQ(cl.GetSwitchValue("x"), u"1");
  EXPECT_FALSE(cl.HasSwitch("y"));
}

// The only element looks like a switch but stands in the program's place, so it must not be found.
TEST(CommandLineTest, ProgramIsNotExamined) {
  CommandLine cl({u"--action=gen"});
  EXPECT_FALSE(cl.HasSwitch("action"));
}

#ifndef _WIN32
// On Windows Init reads the process's own UTF-16 command line instead.
TEST(CommandLineTest, InitConvertsUtf8Posix) {
  // The escapes are the UTF-8 bytes of the two characters expected below, which keeps the input
  // independent of the source file's encoding.
  const char* argv[] = {"prog", "--extra=\xE4\xB8\xAD\xE6\x96\x87"};
  CommandLine::Init(2, argv);
  EXPECT_EQ(CommandLine::ForCurrentProcess().GetSwitchValue("extra"), u"中文");
}
#endif

}  // namespace
}  // namespace base
