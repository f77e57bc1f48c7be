// The genbin and verify_setup actions through the built program: exit status,
// the ERROR lines on standard error and the bins left on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/nsis_fixtures.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::BuildNsisInstaller;
using testing_support::FileExists;
using testing_support::NsisItem;
using testing_support::NsisSpec;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::FsPath;
using testing_support::PathJoin;
using testing_support::ToolProgram;
using testing_support::ErrorLines;
using testing_support::WriteFile;

// In verify_setup runs each installer's bin lands beside it, at the installer's path plus this
// suffix; the tests look for it there.
constexpr char kBinSuffix[] = "._combine_file.bin";

// Builds a PE image whose tag goes into the overlay, so two images with different tags differ in
// content as well as in machine.
std::string Pe(uint16_t machine, const std::string& tag) {
  testing_support::PeSpec spec;
  spec.machine = machine;
  spec.pe32_plus = true;
  spec.overlay = tag;
  return testing_support::BuildPe(spec).bytes;
}

class SetupBinActionsTest : public ::testing::Test {
 protected:
  // Builds an installer at dir_/name, with name.work beside it as scratch space, and returns its
  // path. The function returns a value, so it can't use ASSERT_EQ: a failed build is recorded, but
  // the test goes on with the path. A second call with the same name reuses both paths.
  std::string Installer(const std::string& name, const std::vector<NsisItem>& items,
                        bool with_uninstaller = false) {
    NsisSpec spec;
    spec.items = items;
    spec.with_uninstaller = with_uninstaller;
    std::string work = dir_.Join(name + ".work");
    std::filesystem::create_directories(FsPath(work));
    std::string out = dir_.Join(name);
    EXPECT_EQ(BuildNsisInstaller(work, spec, out), "");
    return out;
  }

  // Puts the program ahead of the arguments as argv[0]; a test passes another program to run the
  // copy that has no library beside it.
  static RunResult Tool(const std::vector<std::string>& args,
                        const std::string& program = ToolProgram("setupmender")) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }

  // The order of the arguments matters: the first setup is extracted before the second, and
  // FailedExtractionNamesTheInstaller relies on that.
  static RunResult Verify(const std::string& a, const std::string& b,
                          const std::string& program = ToolProgram("setupmender")) {
    return Tool({"--action=verify_setup", "--setup1=" + a, "--setup2=" + b}, program);
  }

  // A copy of the program in a folder without "7z.dll".
  std::string ProgramWithoutLibrary() {
    std::filesystem::create_directories(FsPath(dir_.Join("lonely")));
    std::string program =
        PathJoin(dir_.Join("lonely"), std::string("setupmender") + testing_support::kExeSuffix);
    // copy_file throws when the target exists, so a test can call this helper only once.
    std::filesystem::copy_file(FsPath(ToolProgram("setupmender")), FsPath(program));
    std::filesystem::permissions(FsPath(program), std::filesystem::perms::owner_all);
    return program;
  }

  // GoogleTest constructs a new fixture for each test, so no test sees the files of another
  // through this member.
  TempDir dir_;
};

// The order of the items is part of the expected result: a bin is the contents joined with no
// separator, here "main payloadlibrary payload".
const std::vector<NsisItem> kPayload = {{"app\\main.dat", "main payload"},
                                        {"app\\lib.dat", "library payload"}};

TEST_F(SetupBinActionsTest, GenbinWritesTheBinAndSucceeds) {
  std::string setup = Installer("setup.exe", kPayload, true);
  // The old contents are 38 characters and the new bin is 27, so a run that overwrote without
  // truncating would leave a tail and fail the ReadFile check.
  WriteFile(dir_.Join("out.bin"), "previous contents, longer than the bin");
  RunResult r = Tool({"--action=genbin", "--setup=" + setup, "--bin=" + dir_.Join("out.bin")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(dir_.Join("out.bin")), "main payloadlibrary payload");
}

TEST_F(SetupBinActionsTest, GenbinFailureLeavesAnExistingBinAndExitsWithOne) {
  // The file exists and can be read, so the run gets past opening the file and fails at opening it
  // as an archive.
  WriteFile(dir_.Join("not_installer.exe"), "MZ" + RandomBytes(4096, 9));
  WriteFile(dir_.Join("out.bin"), "kept");
  RunResult r = Tool({"--action=genbin", "--setup=" + dir_.Join("not_installer.exe"),
                      "--bin=" + dir_.Join("out.bin")});
  EXPECT_EQ(r.exit_code, 1);
  // ErrorLines yields the source file's name and the message without the line number, so these
  // expectations survive edits that move lines.
  EXPECT_EQ(ErrorLines(r.err), std::vector<std::string>{"nsis_extractor.cc: Open archive failed"});
  EXPECT_EQ(ReadFile(dir_.Join("out.bin")), "kept");
}

// Each failure's ERROR line carries the line of the step that failed, not
// that of a shared helper: "[MMDD/HHMMSS.mmm:ERROR:nsis_extractor.cc(N)] ...".
TEST_F(SetupBinActionsTest, GenbinErrorLinesNameTheFailingStep) {
  WriteFile(dir_.Join("not_installer.exe"), "MZ" + RandomBytes(4096, 9));
  struct Case {
    std::string setup;
    // Begins with u and a quote so that it matches the string literal in the source, not the
    // printed message.
    std::string literal;  // the text the step's source line holds
  };
  for (const Case& c : {Case{dir_.Join("missing.exe"), "u\"Open archive file failed #\""},
                        Case{dir_.Join("not_installer.exe"), "u\"Open archive failed\""}}) {
    RunResult r = Tool({"--action=genbin", "--setup=" + c.setup, "--bin=" + dir_.Join("out.bin")});
    // Searches the raw error text, because ErrorLines drops the line number needed here.
    const size_t open = r.err.find("nsis_extractor.cc(");
    ASSERT_NE(open, std::string::npos) << r.err;
    // 18 is the length of "nsis_extractor.cc(", and stoi stops at the closing parenthesis:
    // "nsis_extractor.cc(120)]" gives 120.
    const int line = std::stoi(r.err.substr(open + 18));
    // The source tree must be the one the program was built from, or the reported number points at
    // an unrelated line.
    std::ifstream source(FsPath(testing_support::SourceDir() + "/tools/setupmender/nsis_extractor.cc"));
    std::string text;
    // Line numbers start at 1, so after N reads text holds line N. If the source can't be opened,
    // text stays empty and the check below fails.
    for (int i = 0; i < line && std::getline(source, text); ++i) {
    }
    EXPECT_NE(text.find(c.literal), std::string::npos) << c.setup << ": line " << line << ": " << text;
  }
}

// A bin path that names the installer itself, under any name: the run
// refuses it before writing anything, and the installer stays whole.
TEST_F(SetupBinActionsTest, GenbinRefusesABinThatIsTheInstaller) {
  struct Case {
    const char* name;
    const char* setup;  // the installer's file name
    // Makes the bin path for `setup` in `folder`.
    std::string (*bin)(const std::string& folder, const std::string& setup);
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
  // Each one creates any link it needs and returns the path to pass as the bin.
  const Case cases[] = {
      {"the installer's own path", "setup.exe",
       [](const std::string&, const std::string& setup) { return setup; }},
      {"another spelling of its path", "setup.exe",
       [](const std::string& folder, const std::string&) {
         // Gives folder/./setup.exe, the same file under a different string, so comparing the two
         // arguments as text would miss it.
         return PathJoin(PathJoin(folder, "."), "setup.exe");
       }},
      {"a hard link to it", "setup.exe",
       [](const std::string& folder, const std::string& setup) {
         // A hard link is a second name for the same file with no target to resolve, so even
         // normalized paths differ; only the identity of the file gives it away.
         const std::string link = PathJoin(folder, "hard.bin");
         std::filesystem::create_hard_link(FsPath(setup), FsPath(link));
         return link;
       }},
#ifndef _WIN32
      // Windows lets only privileged users make symbolic links.
      {"a symbolic link to it", "setup.exe",
       [](const std::string& folder, const std::string& setup) {
         const std::string link = PathJoin(folder, "link.bin");
         std::filesystem::create_symlink(FsPath(setup), FsPath(link));
         return link;
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the address of c, so the loop must bind by reference. Each case gets
    // its own folder, "case 0", "case 1" and so on.
    const std::string folder = dir_.Join(std::string("case ") + std::to_string(&c - cases));
    std::filesystem::create_directories(FsPath(folder));
    const std::string setup = PathJoin(folder, c.setup);
    // The installer is built in dir_ and then copied, which keeps its .work folder out of the
    // listing compared below.
    std::filesystem::copy_file(FsPath(Installer(std::string(c.setup), kPayload)), FsPath(setup));
    const std::string bytes = ReadFile(setup);
    // Must run before the listing is taken, so that a link made by the case counts as already
    // present.
    const std::string bin = c.bin(folder, setup);
    const auto before = std::filesystem::directory_iterator(FsPath(folder));
    std::vector<std::filesystem::path> files_before(begin(before), end(before));
    RunResult r = Tool({"--action=genbin", "--setup=" + setup, "--bin=" + bin});
    EXPECT_EQ(r.exit_code, 1);
    // The message repeats the bin path as it was given, not a resolved form.
    EXPECT_EQ(ErrorLines(r.err), std::vector<std::string>{"nsis_extractor.cc: Bin file is the setup file #" +
                                                          bin});
    // Comparing inside EXPECT_TRUE keeps a failure from printing both binaries.
    EXPECT_TRUE(ReadFile(setup) == bytes) << "the installer changed";
    const auto after = std::filesystem::directory_iterator(FsPath(folder));
    std::vector<std::filesystem::path> files_after(begin(after), end(after));
    // directory_iterator returns entries in no specified order, so both lists are sorted before
    // they are compared.
    std::sort(files_before.begin(), files_before.end());
    std::sort(files_after.begin(), files_after.end());
    EXPECT_EQ(files_after, files_before);
  }
}

// Without the library genbin reports failure by its exit status alone; verify_setup in the same
// state still adds a line of its own.
TEST_F(SetupBinActionsTest, GenbinWithoutTheLibraryFailsSilently) {
  std::string setup = Installer("setup.exe", kPayload);
  RunResult r = Tool({"--action=genbin", "--setup=" + setup, "--bin=" + dir_.Join("out.bin")},
                     ProgramWithoutLibrary());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(FileExists(dir_.Join("out.bin")));
}

// The two installers differ in the uninstaller, the punctures.ini text and case, the
// tool_arm64.exe contents, the machine and overlay of arm.exe, and an extra copy of main.dat. They
// must still compare equal, so none of these may make the bins differ.
TEST_F(SetupBinActionsTest, EqualInstallersLeaveNoBins) {
  std::string a = Installer("a.exe",
                            {{"app\\main.dat", "main payload"},
                             {"app\\punctures.ini", "settings of build one"},
                             {"app\\tool_arm64.exe", "arm build one"},
                             {"app\\arm.exe", Pe(0xAA64, "arm one")},
                             {"app\\lib.dat", "library payload"}},
                            true);
  std::string b = Installer("b.exe", {{"app\\main.dat", "main payload"},
                                      {"app\\PUNCTURES.INI", "settings of build two"},
                                      {"app\\tool_ARM64.exe", "arm build two"},
                                      {"app\\arm.exe", Pe(0x01C4, "arm two")},
                                      {"app\\main_copy.dat", "main payload"},
                                      {"app\\lib.dat", "library payload"}});
  // The pair of a with itself makes both sides use one bin path, and the swapped pair shows that
  // the result doesn't depend on order. The stale folder has a child, so removing it takes a
  // recursive delete.
  for (auto [first, second] : {std::pair{a, a}, std::pair{a, b}, std::pair{b, a}}) {
    // A stale bin, even a folder, is removed before the run.
    std::filesystem::create_directories(FsPath(PathJoin(first + kBinSuffix, "stale")));
    RunResult r = Verify(first, second);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(FileExists(a + kBinSuffix));
    EXPECT_FALSE(FileExists(b + kBinSuffix));
  }
}

TEST_F(SetupBinActionsTest, DanglingLinkAtABinPathIsRemovedNotWrittenThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows lets only privileged users make symbolic links";
#endif
  std::string a = Installer("a.exe", kPayload);
  std::string b = Installer("b.exe", kPayload);
  const std::string elsewhere = dir_.Join("elsewhere");
  for (const std::string& setup : {a, b}) {
    // The link's target doesn't exist, so a check that follows links would report nothing at the
    // bin path.
    std::filesystem::create_symlink(FsPath(PathJoin(elsewhere, "victim")), FsPath(setup + kBinSuffix));
  }
  // With this folder in place, a write through either link would succeed and create victim;
  // without it the write would fail and the test would prove nothing.
  std::filesystem::create_directories(FsPath(elsewhere));
  RunResult r = Verify(a, b);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // symlink_status looks at the link itself. A plain exists(path) follows it and returns false for
  // a dangling link, so it would pass with the link still there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(FsPath(a + kBinSuffix))));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(FsPath(b + kBinSuffix))));
  EXPECT_TRUE(std::filesystem::is_empty(FsPath(elsewhere)));
}

TEST_F(SetupBinActionsTest, DifferentOrderIsUnequalAndKeepsBothBins) {
  std::string a = Installer("a.exe", kPayload);
  // The same files in reverse give a bin of the same 27 bytes in length, so only comparing the
  // contents can tell the two apart.
  std::string b = Installer("b.exe", {kPayload[1], kPayload[0]});
  RunResult r = Verify(a, b);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorLines(r.err), std::vector<std::string>{"patch_generator.cc: ContentsEqual Fail"});
  EXPECT_EQ(ReadFile(a + kBinSuffix), "main payloadlibrary payload");
  EXPECT_EQ(ReadFile(b + kBinSuffix), "library payloadmain payload");
}

TEST_F(SetupBinActionsTest, FailedExtractionNamesTheInstaller) {
  std::string good = Installer("good.exe", kPayload);
  std::string bad = dir_.Join("bad.exe");
  WriteFile(bad, "not an installer");

  // The damaged installer comes first, so the run stops before it reaches the good one. The
  // extractor's line precedes the one that names the installer.
  RunResult r = Verify(bad, good);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorLines(r.err),
            (std::vector<std::string>{"nsis_extractor.cc: Open archive failed",
                                      "patch_generator.cc: ExtractSetupToBin Fail " + bad}));
  EXPECT_FALSE(FileExists(good + kBinSuffix));  // the second installer was not read

  // Now the good installer comes first: its bin is written before the second fails, and it stays
  // on disk afterwards.
  r = Verify(good, dir_.Join("missing.exe"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorLines(r.err),
            (std::vector<std::string>{
                "nsis_extractor.cc: Open archive file failed #" + dir_.Join("missing.exe"),
                "patch_generator.cc: ExtractSetupToBin Fail " + dir_.Join("missing.exe")}));
  EXPECT_EQ(ReadFile(good + kBinSuffix), "main payloadlibrary payload");

  // The extractor prints nothing when the library is missing, so the line naming the installer is
  // the only one.
  r = Verify(good, good, ProgramWithoutLibrary());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorLines(r.err),
            std::vector<std::string>{"patch_generator.cc: ExtractSetupToBin Fail " + good});
}

TEST_F(SetupBinActionsTest, DamagedInstallersNeverCrashTheProgram) {
  // Random contents hardly compress, so the file stays large and the damage points are spread
  // through packed data.
  std::string good =
      Installer("good.exe", {{"a.dat", RandomBytes(30000, 7)}, {"b.dat", RandomBytes(30000, 8)}});
  const std::string bytes = ReadFile(good);
  for (size_t i = 1; i <= 12; ++i) {
    SCOPED_TRACE(i);
    // Steps back from the end in thirteenths. For 61000 bytes the step is 4692, so at runs from
    // 56308 down to 4696 and never reaches either end of the file.
    size_t at = bytes.size() - i * (bytes.size() / 13);
    std::string flipped = bytes;
    // Flips a single bit and keeps the length; the XOR is done in int, hence the cast back to
    // char.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    struct {
      std::string bytes;
      bool must_fail;
    } cases[] = {{flipped, false}, {bytes.substr(0, at), true}};
    for (const auto& c : cases) {
      WriteFile(dir_.Join("damaged.exe"), c.bytes);
      RunResult r = Tool({"--action=genbin", "--setup=" + dir_.Join("damaged.exe"),
                          "--bin=" + dir_.Join("out.bin")});
      // A cut installer always fails; a flipped bit may go unnoticed where
      // the format has no check. A signal or sanitizer abort is neither.
      if (c.must_fail) {
        EXPECT_EQ(r.exit_code, 1) << r.err;
      } else {
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
      }
      // Whatever the outcome, each reported error must carry the name of a source file.
      for (const std::string& line : ErrorLines(r.err)) {
        EXPECT_NE(line.find(".cc: "), std::string::npos) << line;
      }
    }
  }
}

}  // namespace
