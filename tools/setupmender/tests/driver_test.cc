// The driver's dispatch, run through the built program so the exit status and
// the lines on standard error are what a pipeline sees.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using testing_support::RunProgram;

struct DispatchCase {
  const char* name;
  // Holds only the switches; the test puts the program's path in front of them.
  std::vector<std::string> args;
  int exit_code;
  // Given without the source file prefix, which the test adds before comparing.
  const char* error_line;  // the message of the one ERROR line expected
};

// googletest finds this overload by argument-dependent lookup and shows the case's name in its
// messages instead of the struct's raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* out) { *out << c.name; }

class DriverDispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DriverDispatchTest, UsageErrors) {
  const DispatchCase& c = GetParam();
  std::vector<std::string> argv{testing_support::ToolProgram("setupmender")};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto r = RunProgram(argv);
  EXPECT_EQ(r.exit_code, c.exit_code);
  // Comparing whole lists makes a second ERROR line fail the case just as a missing one does.
  EXPECT_EQ(testing_support::ErrorLines(r.err),
            std::vector<std::string>{std::string("setupmender_main.cc: ") + c.error_line});
  EXPECT_EQ(r.out, "");
}

// Switch names match in any case but action values do not: "-ACTION=genbin" gets as far as
// "invalid arguments", while "--action=Install" stops at "invalid action". An action after "--"
// counts as none given. The names become test names, so they must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverDispatchTest,
    ::testing::Values(
        DispatchCase{"NoSwitches", {}, 2, "empty argument"},
        DispatchCase{"EmptyAction", {"--action="}, 2, "empty argument"},
        DispatchCase{"ActionAfterDoubleDash", {"--", "--action=install"}, 2, "empty argument"},
        DispatchCase{"ActionInOtherCase", {"--action=Install"}, 2, "invalid action"},
        DispatchCase{"UnknownAction", {"--action=patch"}, 2, "invalid action"},
        DispatchCase{"GenWithoutPatch", {"--action=gen", "--old=a", "--new=b"}, 2, "invalid arguments"},
        DispatchCase{"GenWithEmptyPatch", {"--action=gen", "--old=a", "--new=b", "--patch"}, 2, "invalid arguments"},
        DispatchCase{"VerifySetupWithOneSetup", {"--action=verify_setup", "--setup1=a"}, 2, "invalid arguments"},
        DispatchCase{"GenbinWithoutBin", {"-ACTION=genbin", "/setup=a"}, 2, "invalid arguments"},
        DispatchCase{"GenbinWithoutSetup", {"--action=genbin", "--bin=b"}, 2, "invalid arguments"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
