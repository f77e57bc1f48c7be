/*
 * Starts small shell scripts with LaunchProcess and checks whether the Process is valid, which
 * code WaitForExit gives and what reached the child. The command line goes in as one string, and
 * the launcher has to split it. Scripts made from kPrintArgs write the arguments they got to the
 * file named by ARGS_OUT, which may be read only after WaitForExit has returned. ScopedEnv has to
 * set variables before the launch, because the child gets its environment from this process.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>

#include "platform/text.h"
#include "base/tests/process_exit_checks.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::u16string U(const std::string& s) { return platform::Utf8ToUtf16(s); }

using testing_support::ScopedEnv;
using testing_support::WriteExecutable;

// A script that writes each of its arguments on a line of the file named by
// ARGS_OUT, and ends with the exit code named by its first argument when that
// is a number.
constexpr char kPrintArgs[] =
    "#!/bin/sh\n"
    ": > \"$ARGS_OUT\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$ARGS_OUT\"; done\n";

// WaitForExit is called with either setting of wait, so both must lead to the same code. INT_MIN
// marks a code that was never written: it is neither in 0 to 255 nor of the form 0xC0000000 |
// signal.
int LaunchAndWait(const std::u16string& command_line, bool wait_option) {
  LaunchOptions options;
  options.wait = wait_option;
  Process process = LaunchProcess(command_line, options);
  EXPECT_TRUE(process.IsValid());
  int code = INT_MIN;
  EXPECT_TRUE(process.WaitForExit(&code));
  process.Close();
  EXPECT_FALSE(process.IsValid());
  return code;
}

TEST(ProcessTest, ExitCodes) {
  TempDir dir;
  WriteExecutable(dir.Join("exit"), "#!/bin/sh\nexit \"$1\"\n");
  // $$ is the script's own process id, so it signals itself; the sleep keeps it from ending
  // normally before the signal arrives.
  WriteExecutable(dir.Join("killed"), "#!/bin/sh\nkill -\"$1\" $$\nsleep 5\n");
  const std::string exit_prog = "\"" + dir.Join("exit") + "\"";
  const std::string killed = "\"" + dir.Join("killed") + "\"";
  for (bool wait_option : {true, false}) {
    SCOPED_TRACE(wait_option);
    EXPECT_EQ(LaunchAndWait(U(exit_prog + " 0"), wait_option), 0);
    EXPECT_EQ(LaunchAndWait(U(exit_prog + " 1"), wait_option), 1);
    EXPECT_EQ(LaunchAndWait(U(exit_prog + " 255"), wait_option), 255);
    // Signal deaths: 0xC0000000 | signal, negative as a 32-bit value.
    EXPECT_EQ(LaunchAndWait(U(killed + " 9"), wait_option),
              static_cast<int32_t>(0xC0000000u | SIGKILL));
    // SIGSEGV is 11, and 0xC000000B read as a signed 32-bit value is -1073741824 + 11.
    EXPECT_EQ(LaunchAndWait(U(killed + " SEGV"), wait_option), -1073741813);
  }
}

TEST(ProcessTest, WaitForExitGivesTheSameCodeAgain) {
  TempDir dir;
  WriteExecutable(dir.Join("exit"), "#!/bin/sh\nexit 7\n");
  LaunchOptions options;
  options.wait = true;
  ExpectExitCodeKept(LaunchProcess(U(dir.Join("exit")), options), 7);
}

TEST(ProcessTest, ProgramsThatCannotStartGiveAnInvalidProcess) {
  TempDir dir;
  WriteFile(dir.Join("notexec"), "#!/bin/sh\nexit 0\n");
  WriteExecutable(dir.Join("garbage"), "\x7f\x01garbage that is no program");
  LaunchOptions options;
  options.wait = true;
  // In order: a missing file, one without execute permission, an executable file in no known
  // format, a name not found anywhere, an empty line, blanks only, and a folder. Each must show up
  // in the parent as an invalid Process, not as a child that ran and ended with an error code.
  for (const std::string& line :
       {std::string("\"") + dir.Join("missing") + "\" -apply", dir.Join("notexec"),
        dir.Join("garbage"), std::string("setupmender-no-such-program-anywhere"),
        std::string(""), std::string("   "), "\"" + dir.path() + "\""}) {
    SCOPED_TRACE(line);
    Process process = LaunchProcess(U(line), options);
    EXPECT_FALSE(process.IsValid());
    int code = 0;
    EXPECT_FALSE(process.WaitForExit(&code));
  }
}

TEST(ProcessTest, PathsWithBlanksAndQuotationMarksArePassedIntact) {
  TempDir dir;
  const std::string blanks = dir.Join("my tools");
  ASSERT_EQ(mkdir(blanks.c_str(), 0755), 0);
  const std::string program = blanks + "/print args";
  WriteExecutable(program, kPrintArgs);
  // A quoted program cannot hold a quotation mark, an unquoted one can.
  const std::string marks = dir.Join("say\"what\"");
  ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
  WriteExecutable(marks + "/print", kPrintArgs);
  ScopedEnv out("ARGS_OUT", dir.Join("args.txt"));

  // Backslashes are special only before a quotation mark. In the second case \" gives a plain mark
  // and the two in a\\b stay two, while the four before the closing mark of "tail" become two and
  // the mark still ends the quoting.
  struct Case {
    std::string line;
    std::string args;
  } cases[] = {
      {"\"" + program + "\" -apply \"/w/old dir/setup_old.exe.bin\" \"/w/update.patch\"",
       "-apply\n/w/old dir/setup_old.exe.bin\n/w/update.patch\n"},
      {"\"" + program + "\" \"/w/a \\\"b\\\" c\" a\\\\b \"tail\\\\\\\\\"",
       "/w/a \"b\" c\na\\\\b\ntail\\\\\n"},
      // A doubled mark gives a mark and ends the quoting; the next mark
      // starts it again, so the blank stays inside.
      {"\"" + program + "\" \"q\"\"r\" x", "q\"r x\n"},
      {"\"" + program + "\" \"\" x", "\nx\n"},
      {"\"" + program + "\" /NOMUTEX ", "/NOMUTEX\n"},
      {marks + "/print \"x y\"", "x y\n"},
  };
  LaunchOptions options;
  options.wait = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Replaces the output of the case before, so a script that did not run cannot pass with old
    // arguments.
    WriteFile(dir.Join("args.txt"), "not run");
    Process process = LaunchProcess(U(c.line), options);
    ASSERT_TRUE(process.IsValid());
    int code = -1;
    EXPECT_TRUE(process.WaitForExit(&code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(dir.Join("args.txt")), c.args);
  }
  // Unquoted, a program path ends at its first blank.
  EXPECT_FALSE(LaunchProcess(U(program + " -apply"), options).IsValid());
}

TEST(ProcessTest, ChildSharesEnvironmentAndFolder) {
  TempDir dir;
  WriteExecutable(dir.Join("env"),
                  "#!/bin/sh\nprintf '%s|%s' \"$SETUPMENDER_TEST_VALUE\" \"$(pwd -P)\" > \"$1\"\n");
  ScopedEnv value("SETUPMENDER_TEST_VALUE", "from parent");
  LaunchOptions options;
  options.wait = true;
  Process process =
      LaunchProcess(U("\"" + dir.Join("env") + "\" \"" + dir.Join("out.txt") + "\""), options);
  ASSERT_TRUE(process.IsValid());
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  char real[PATH_MAX];
  // The script prints its folder with pwd -P, which resolves symbolic links, so the parent's
  // folder has to be resolved as well before the two are compared.
  ASSERT_TRUE(realpath(cwd, real));
  EXPECT_EQ(ReadFile(dir.Join("out.txt")), std::string("from parent|") + real);
}

TEST(ProcessTest, PeImagesStartThroughTheRunner) {
  TempDir dir;
  const std::string image = dir.Join("setup new.exe");
  // The length of 8 is needed because the literal contains NUL bytes; without it the string would
  // end after the first three bytes.
  WriteFile(image, std::string("MZ\x90\0\3\0\0\0", 8) + "rest of an image");
  const std::string runner = dir.Join("runner");
  WriteExecutable(runner, kPrintArgs);
  ScopedEnv out("ARGS_OUT", dir.Join("args.txt"));
  const std::u16string line = U("\"" + image + "\" /NOMUTEX /S");
  LaunchOptions options;
  options.wait = true;

  {
    ScopedEnv pe_runner("SETUPMENDER_PE_RUNNER", runner);
    Process process = LaunchProcess(line, options);
    ASSERT_TRUE(process.IsValid());
    int code = -1;
    EXPECT_TRUE(process.WaitForExit(&code));
    EXPECT_EQ(code, 0);
    // The runner gets the image's path as its first argument, still in one piece despite the
    // blank, and then the image's own arguments.
    EXPECT_EQ(ReadFile(dir.Join("args.txt")), image + "\n/NOMUTEX\n/S\n");
  }
  {
    // Without a runner the image is started directly, which this system cannot do.
    ScopedEnv pe_runner("SETUPMENDER_PE_RUNNER", std::nullopt);
    // With execute permission given, a missing permission can no longer be the reason why the
    // start fails.
    ASSERT_EQ(chmod(image.c_str(), 0755), 0);
    EXPECT_FALSE(LaunchProcess(line, options).IsValid());
  }
}

}  // namespace
}  // namespace base
