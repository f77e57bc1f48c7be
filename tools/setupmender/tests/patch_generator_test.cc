// The gen action through the built program: the old installer's setup bin,
// the differ's command line on standard output, its start and exit code, and
// a patch that rebuilds the new installer from the bin.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/nsis_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/tool_folder.h"

namespace {

using testing_support::BuildNsisInstaller;
using testing_support::FileExists;
using testing_support::NsisSpec;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::TempToolDir;
using testing_support::FsPath;
using testing_support::HostPath;
using testing_support::PathJoin;
using testing_support::ToolDir;
using testing_support::ToolProgram;
using testing_support::WriteFile;

constexpr char kBinSuffix[] = "._combine_file.bin";
// Standard output is a text stream: a line ends with CR LF on Windows.
#ifdef _WIN32
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n";
#endif

// The messages of the ERROR lines on standard error, in order; a line of
// another shape is kept whole so a comparison shows it.
std::vector<std::string> ErrorMessages(const std::string& err) {
  // testing_support::ErrorLines gives "file.cc: message" for a well-formed
  // line and the line whole otherwise; the file name is dropped here.
  std::vector<std::string> out;
  for (const std::string& line : testing_support::ErrorLines(err)) {
    const size_t cc = line.find(".cc: ");
    const bool named = cc != std::string::npos && line.find(' ') == cc + 4 && line[0] != '[';
    out.push_back(named ? line.substr(cc + 5) : line);
  }
  return out;
}

// An old and a new installer in a folder whose name has blanks.
class GenAction : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.Join("release files");
    std::filesystem::create_directory(FsPath(folder_));
    old_setup_ = PathJoin(folder_, "old setup.exe");
    new_setup_ = PathJoin(folder_, "new setup.exe");
    patch_ = PathJoin(folder_, "up date.patch");
    std::string lib = RandomBytes(40000, 1);
    NsisSpec old_spec{"zlib", {{"lib.dll", lib}, {"run.cmd", "echo 1\n"}}};
    std::string new_lib = lib;
    new_lib.replace(5000, 16, RandomBytes(16, 2));
    NsisSpec new_spec{"zlib", {{"lib.dll", new_lib}, {"run.cmd", "echo 2\n"}, {"added.txt", "added"}}};
    ASSERT_EQ(BuildNsisInstaller(dir_.path(), old_spec, old_setup_), "");
    ASSERT_EQ(BuildNsisInstaller(dir_.path(), new_spec, new_setup_), "");
  }

  RunResult Gen(const std::string& tool) {
    return RunProgram({tool, "--action=gen", "--old=" + old_setup_, "--new=" + new_setup_, "--patch=" + patch_});
  }

  // The command line the action shows for the differ in `tool_dir`.
  std::string ShownCommandLine(const std::string& tool_dir) const {
    return "\"" + PathJoin(tool_dir, "courgette64.exe") + "\" -gen \"" + old_setup_ + kBinSuffix + "\" \"" + new_setup_ +
           "\" \"" + patch_ + "\"" + kLineEnd;
  }

  TempDir dir_;
  std::string folder_, old_setup_, new_setup_, patch_;
};

TEST_F(GenAction, PatchRebuildsTheNewInstallerFromTheOldBin) {
  const std::string bin = old_setup_ + kBinSuffix;
  // A bin left by an earlier run, here even a folder, is replaced.
  std::filesystem::create_directories(FsPath(PathJoin(bin, "stale")));
  RunResult r = Gen(ToolProgram("setupmender"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The tool names the differ beside its own real path.
  const std::u8string real = std::filesystem::canonical(FsPath(ToolDir())).u8string();
  const std::string tool_dir(real.begin(), real.end());
  EXPECT_EQ(r.out, ShownCommandLine(tool_dir));
  ASSERT_TRUE(std::filesystem::is_regular_file(FsPath(bin)));

  RunResult apply = RunProgram(
      {PathJoin(ToolDir(), "courgette.exe"), "-apply", bin, patch_, PathJoin(folder_, "rebuilt.exe")});
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_EQ(ReadFile(PathJoin(folder_, "rebuilt.exe")), ReadFile(new_setup_));
}

TEST_F(GenAction, DanglingLinkAtTheBinPathIsRemovedNotWrittenThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows lets only privileged users make symbolic links";
#endif
  const std::string bin = old_setup_ + kBinSuffix;
  const std::string elsewhere = dir_.Join("elsewhere");
  std::filesystem::create_directories(FsPath(elsewhere));
  std::filesystem::create_symlink(FsPath(PathJoin(elsewhere, "victim")), FsPath(bin));
  TempToolDir tools;
  tools.AddScript("courgette64.exe", "exit 0\n");
  RunResult r = Gen(tools.Tool());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(std::filesystem::symlink_status(FsPath(bin)).type(), std::filesystem::file_type::regular);
  EXPECT_TRUE(std::filesystem::is_empty(FsPath(elsewhere)));
}

TEST_F(GenAction, DifferReceivesEachPathAsOneArgument) {
  TempToolDir tools;
  // printf, not echo: the shell's echo would read the backslashes of Windows
  // paths as escapes.
  tools.AddScript("courgette64.exe",
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + HostPath(dir_.Join("args")) + "\"\n");
  RunResult r = Gen(tools.Tool());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, ShownCommandLine(tools.path()));
  EXPECT_EQ(ReadFile(dir_.Join("args")),
            "-gen\n" + old_setup_ + kBinSuffix + "\n" + new_setup_ + "\n" + patch_ + "\n");
}

// A quotation mark is a legal file name character on Linux: it is escaped in
// the command line, so the differ still gets each path whole and no
// argument of the path's making.
TEST_F(GenAction, PathWithQuotationMarksReachesTheDifferWhole) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names cannot hold a quotation mark";
#else
  const std::string marked = dir_.Join("q\" -apply \\\"x");
  std::filesystem::rename(FsPath(folder_), FsPath(marked));
  old_setup_ = PathJoin(marked, "old setup.exe");
  new_setup_ = PathJoin(marked, "new setup.exe");
  patch_ = PathJoin(marked, "up date.patch");
  TempToolDir tools;
  tools.AddScript("courgette64.exe",
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + HostPath(dir_.Join("args")) + "\"\n");
  RunResult r = Gen(tools.Tool());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string escaped = dir_.Join("q\\\" -apply \\\\\\\"x");
  EXPECT_EQ(r.out, "\"" + PathJoin(tools.path(), "courgette64.exe") + "\" -gen \"" + escaped + "/old setup.exe" +
                       kBinSuffix + "\" \"" + escaped + "/new setup.exe\" \"" + escaped + "/up date.patch\"" + kLineEnd);
  EXPECT_EQ(ReadFile(dir_.Join("args")),
            "-gen\n" + old_setup_ + kBinSuffix + "\n" + new_setup_ + "\n" + patch_ + "\n");
#endif
}

struct DifferFailure {
  const char* name;
  const char* script;  // the stand-in differ's body; null for no differ at all
  std::vector<std::string> errors;
};

class GenDifferFails : public GenAction, public ::testing::WithParamInterface<DifferFailure> {};

TEST_P(GenDifferFails, ReportsAndKeepsTheFreshBin) {
  const DifferFailure& c = GetParam();
  TempToolDir tools;
  if (c.script) tools.AddScript("courgette64.exe", c.script);
  WriteFile(old_setup_ + kBinSuffix, "stale bin");
  RunResult r = Gen(tools.Tool());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorMessages(r.err), c.errors);
  // The command line is shown before the start, also when the start fails.
  EXPECT_EQ(r.out, ShownCommandLine(tools.path()));
  RunResult bin = RunProgram({ToolProgram("setupmender"), "--action=genbin", "--setup=" + old_setup_,
                              "--bin=" + dir_.Join("expected.bin")});
  ASSERT_EQ(bin.exit_code, 0) << bin.err;
  EXPECT_EQ(ReadFile(old_setup_ + kBinSuffix), ReadFile(dir_.Join("expected.bin")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GenDifferFails,
    ::testing::Values(
        DifferFailure{"missing", nullptr, {"Launch Courgette Fail", "GeneratePatchFile Fail"}},
        DifferFailure{"exits_1", "exit 1\n", {"Exit Fail", "GeneratePatchFile Fail"}},
        DifferFailure{"killed", "kill -9 $$\n", {"Exit Fail", "GeneratePatchFile Fail"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GenAction, OldSetupThatIsNoInstaller) {
  WriteFile(old_setup_, RandomBytes(5000, 3));
  TempToolDir tools;
  tools.AddScript("courgette64.exe", "touch \"" + HostPath(dir_.Join("differ ran")) + "\"\n");
  RunResult r = Gen(tools.Tool());
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> errors = ErrorMessages(r.err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "ExtractSetupToBin Fail");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(FileExists(dir_.Join("differ ran")));
}

}  // namespace
