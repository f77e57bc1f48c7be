// Process launch on Windows: CreateProcessW with the caller's command line,
// checked from inside the child (process_probe.exe, beside this program). The
// POSIX launch has its own tests (process_posix_test.cc).
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>

#include "base/process.h"
#include "platform/text.h"
#include "tests/support/host_bridge.h"
#include "base/tests/process_exit_checks.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

using testing_support::FsPath;
using testing_support::PathJoin;
using testing_support::ReadFile;
using testing_support::TempDir;

// The tests compose lines in UTF-8, so the same string can be compared with the child's report,
// and convert only at calls that take UTF-16.
std::u16string U(const std::string& s) { return platform::Utf8ToUtf16(s); }

std::string Probe() { return PathJoin(testing_support::TestProgramDir(), "process_probe.exe"); }

// Nothing is escaped: an argument that ends in a backslash would turn the closing quote into a
// literal one under the usual Windows argument rules.
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// The report's lines: each key with its values in order.
std::multimap<std::string, std::string> ReadReport(const std::string& path) {
  // A multimap keeps equal keys in insertion order, so repeated "arg" lines come back in the order
  // the child wrote them.
  std::multimap<std::string, std::string> out;
  const std::string text = ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline; start then becomes size + 1 and the loop ends.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Split at the first '=' only: "arg=--report=x" gives the key "arg" and the value
    // "--report=x". Lines without '=' are dropped.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// An absent key gives an empty vector, which equals none of the expected lists, so a line missing
// from the report fails the test.
std::vector<std::string> Values(const std::multimap<std::string, std::string>& report,
                                const std::string& key) {
  std::vector<std::string> out;
  auto [begin, end] = report.equal_range(key);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

// Uses EXPECT, since ASSERT needs a void function; a failed launch therefore still runs on to the
// return.
int RunToEnd(const std::u16string& line, const LaunchOptions& options) {
  Process process = LaunchProcess(line, options);
  EXPECT_TRUE(process.IsValid());
  // No test expects INT_MIN, so a code that WaitForExit never stored cannot pass as a real one.
  int code = INT_MIN;
  EXPECT_TRUE(process.WaitForExit(&code));
  process.Close();
  EXPECT_FALSE(process.IsValid());
  return code;
}

// 70000 needs more than 16 bits, so a code cut to 8 or 16 bits would show. Codes with the top bit
// set come back as negative ints: 0xC0000005 is -1073741819.
TEST(ProcessWinTest, ExitCodesAreTheSystemsThirtyTwoBits) {
  struct Case {
    const char* exit;
    int expected;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"255", 255},
      {"70000", 70000},
      {"0xC0000005", static_cast<int>(0xC0000005u)},  // an access violation's code
      {"0xFFFFFFFF", -1},
  };
  // RunToEnd calls WaitForExit either way, so the code must be the same whether or not the launch
  // was asked to wait.
  for (bool wait_option : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.exit) + (wait_option ? " waited" : " not waited"));
      LaunchOptions options;
      options.wait = wait_option;
      EXPECT_EQ(RunToEnd(U(Quoted(Probe()) + " --exit=" + c.exit), options), c.expected);
    }
  }
}

TEST(ProcessWinTest, WaitForExitGivesTheSameCodeAgain) {
  LaunchOptions options;
  ExpectExitCodeKept(LaunchProcess(U(Quoted(Probe()) + " --exit=7"), options), 7);
}

TEST(ProcessWinTest, TheChildGetsTheCommandLineUnchanged) {
  TempDir dir;
  const std::string report = dir.Join("report.txt");
  const std::string head = Quoted(Probe()) + " --report=" + Quoted(report);
  // Backslashes count as escapes only before a quote: a\\b keeps both, while the four before the
  // closing quote of the "tail" argument halve to two. Runs of blanks and tabs separate arguments,
  // and a bare pair of quotes is an empty argument.
  struct Case {
    std::string tail;
    std::vector<std::string> args;  // after --report
  } cases[] = {
      {" -apply \"C:\\old dir\\setup_old.exe.bin\" \"C:\\w\\update.patch\"",
       {"-apply", "C:\\old dir\\setup_old.exe.bin", "C:\\w\\update.patch"}},
      {" \"a \\\"b\\\" c\" a\\\\b \"tail\\\\\\\\\"", {"a \"b\" c", "a\\\\b", "tail\\\\"}},
      {" \"\" x", {"", "x"}},
      {" /NOMUTEX ", {"/NOMUTEX"}},
      {" /NOMUTEX  /S\t/D=C:\\x", {"/NOMUTEX", "/S", "/D=C:\\x"}},
      // No shell sees the text: its operators are plain characters.
      {" a&b | c > d %PATH% ^x", {"a&b", "|", "c", ">", "d", "%PATH%", "^x"}},
  };
  LaunchOptions options;
  options.wait = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    // Each case starts without a report, so the previous child's cannot stand in for one that was
    // never written.
    std::filesystem::remove(FsPath(report));
    EXPECT_EQ(RunToEnd(U(head + c.tail), options), 0);
    const auto got = ReadReport(report);
    // Compares the raw line, so even the trailing blank of " /NOMUTEX " must arrive.
    EXPECT_EQ(Values(got, "command_line"), std::vector<std::string>{head + c.tail});
    // The quotes around the report path are gone after parsing. The program's own name is not
    // among the "arg" values.
    std::vector<std::string> args = {"--report=" + report};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Values(got, "arg"), args);
  }
}

TEST(ProcessWinTest, TheChildReadsItsOwnUnicodeCommandLine) {
  TempDir dir;
  const std::string report = dir.Join("report.txt");
  LaunchOptions options;
  options.wait = true;
  // Text outside every ANSI code page: only the UTF-16 command line holds it.
  const std::string extra = "\xE4\xB8\xAD\xE6\x96\x87 \xD0\x96 \xF0\x9F\x98\x80";
  // The quotes enclose the whole --extra argument because its text holds blanks; without them it
  // would split into several.
  EXPECT_EQ(RunToEnd(U(Quoted(Probe()) + " --report=" + Quoted(report) + " \"--extra=" + extra + "\""),
                options),
            0);
  EXPECT_EQ(Values(ReadReport(report), "extra"), std::vector<std::string>{extra});
}

TEST(ProcessWinTest, ProgramPathsWithBlanksMustBeQuoted) {
  TempDir dir;
  const std::string folder = dir.Join("my tools");
  std::filesystem::create_directory(FsPath(folder));
  const std::string program = PathJoin(folder, "probe x.exe");
  std::filesystem::copy_file(FsPath(Probe()), FsPath(program));
  // Programs the system's own search would try for the unquoted text.
  std::filesystem::copy_file(FsPath(Probe()), FsPath(dir.Join("my.exe")));
  // For the unquoted line CreateProcessW's own search would try "...\my.exe", then "...\my
  // tools\probe.exe". With both in place, a launch that left the choice to that search would start
  // a program, and the last check would fail.
  std::filesystem::copy_file(FsPath(Probe()), FsPath(PathJoin(folder, "probe.exe")));
  LaunchOptions options;
  options.wait = true;
  EXPECT_EQ(RunToEnd(U(Quoted(program) + " --exit=3"), options), 3);
  // Unquoted, the program ends at the first blank: "...\my", which is no file.
  Process process = LaunchProcess(U(program + " --exit=3"), options);
  EXPECT_FALSE(process.IsValid());
}

TEST(ProcessWinTest, BareNamesAreLookedUpOnPath) {
  TempDir dir;
  std::filesystem::copy_file(FsPath(Probe()), FsPath(dir.Join("probe-on-path.exe")));
  // PATH holds the temporary folder alone, where the copy lies under a name of its own.
  testing_support::ScopedEnv path("PATH", dir.path());
  LaunchOptions options;
  options.wait = true;
  // Without an extension the lookup has to add ".exe"; the next line names it in full. The
  // different exit codes tie each result to its own launch.
  EXPECT_EQ(RunToEnd(u"probe-on-path --exit=4", options), 4);
  EXPECT_EQ(RunToEnd(u"probe-on-path.exe --exit=5", options), 5);
}

TEST(ProcessWinTest, ProgramsThatCannotStartGiveAnInvalidProcess) {
  TempDir dir;
  testing_support::WriteFile(dir.Join("garbage.exe"), "MZ garbage that is no program");
  // Batch files would run through cmd.exe, which reads arguments as shell text.
  testing_support::WriteFile(dir.Join("script.cmd"), "@exit 0\r\n");
  testing_support::WriteFile(dir.Join("script.BAT"), "@exit 0\r\n");
  LaunchOptions options;
  options.wait = true;
  // In order: a missing file, a file that is no program, an unknown bare name, an empty and a
  // blank line, a folder, and two batch files. The upper-case ".BAT" shows that the extension's
  // case must not matter.
  for (const std::string& line :
       {Quoted(dir.Join("missing.exe")) + " -apply", Quoted(dir.Join("garbage.exe")),
        std::string("setupmender-no-such-program-anywhere"), std::string(""), std::string("   "),
        Quoted(dir.path()), Quoted(dir.Join("script.cmd")), Quoted(dir.Join("script.BAT")) + " & x"}) {
    SCOPED_TRACE(line);
    Process process = LaunchProcess(U(line), options);
    EXPECT_FALSE(process.IsValid());
    int code = 0;
    // Waiting on an invalid process must fail as well, not report an exit code.
    EXPECT_FALSE(process.WaitForExit(&code));
  }
}

TEST(ProcessWinTest, StartHiddenAsksForAHiddenWindow) {
  TempDir dir;
  const std::string report = dir.Join("report.txt");
  // Both rounds share one report path, so the child has to replace the file: appended lines would
  // give two "show" values in the second round.
  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden);
    LaunchOptions options;
    options.wait = true;
    options.start_hidden = hidden;
    EXPECT_EQ(RunToEnd(U(Quoted(Probe()) + " --report=" + Quoted(report)), options), 0);
    EXPECT_EQ(Values(ReadReport(report), "show"),
              std::vector<std::string>{hidden ? std::to_string(SW_HIDE) : "none"});
  }
}

// This process's standard output pointed at a file for the life of the object.
class StandardOutputToFile {
 public:
  explicit StandardOutputToFile(const std::string& path) : saved_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    // The null security attributes make this handle non-inheritable, so the child must get its
    // output by other means than plain inheritance of it.
    file_ = CreateFileW(platform::Utf16ToWide(U(path)).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, file_);
  }
  ~StandardOutputToFile() {
    // Restored before the close, so this process's standard output never names a closed handle.
    SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    CloseHandle(file_);
  }

 private:
  HANDLE saved_;
  HANDLE file_;
};

TEST(ProcessWinTest, TheChildWritesToOurStandardOutput) {
  TempDir dir;
  const std::string out = dir.Join("out.txt");
  {
    // The inner block ends the redirection before the file is read, so the writing handle is
    // closed by then.
    StandardOutputToFile redirect(out);
    LaunchOptions options;
    options.wait = true;
    EXPECT_EQ(RunToEnd(U(Quoted(Probe()) + " --out=from-the-child"), options), 0);
  }
  EXPECT_EQ(ReadFile(out), "from-the-child");
}

// No handle is inherited, also none made inheritable.
TEST(ProcessWinTest, OtherInheritableHandlesStayHere) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Manual-reset and initially unset: once set by the child it would stay set until the wait
  // below.
  HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  TempDir dir;
  const std::string report = dir.Join("report.txt");
  char value[32];
  // An inherited handle keeps its numeric value in the child, so this number is all the child
  // needs to try to set the event.
  std::snprintf(value, sizeof value, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(event)));
  LaunchOptions options;
  options.wait = true;
  EXPECT_EQ(RunToEnd(U(Quoted(Probe()) + " --report=" + Quoted(report) + " --handle=" + value), options), 0);
  EXPECT_EQ(Values(ReadReport(report), "handle"), std::vector<std::string>{"not set"});
  // A zero timeout only polls. This checks from our side what the child's report claims.
  EXPECT_EQ(WaitForSingleObject(event, 0), DWORD{WAIT_TIMEOUT}) << "the child set this process's event";
  CloseHandle(event);
}

}  // namespace
}  // namespace base
