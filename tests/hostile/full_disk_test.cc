// A disk that runs full while a patch, a temporary bin or a saved file is
// written: the program fails with exit status 1 and the path it writes keeps
// what it held (or stays absent); no cut file takes its place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/hostile/hostile_support.h"
#include "tests/support/container_fixture.h"
#include "tests/support/nsis_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ErrorLines;
using testing_support::FileExists;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::ToolDir;
using testing_support::WriteFile;

constexpr char kPrevious[] = "what the file held before";

// Each test gets its own 256 KiB disk for the paths that must run out of room, and an ordinary
// temporary folder for everything that must not. Tests put their inputs in place first and call
// FillLeaving last, so that only the program's own writing meets the full disk.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << disk_.why_not();
  }

  std::string Installer(const std::string& name, const std::string& payload) {
    testing_support::NsisSpec spec;
    // Built in the ordinary folder, so neither the installer nor its work files use up the small
    // disk.
    spec.compressor = "zlib";
    spec.items = {{"app\\payload.dat", payload}};
    const std::string work = dir_.Join(name + ".work");
    std::filesystem::create_directories(work);
    // An empty string means the build succeeded; a failure is recorded but the path is still
    // returned.
    EXPECT_EQ(testing_support::BuildNsisInstaller(work, spec, dir_.Join(name)), "");
    return dir_.Join(name);
  }

  RunResult Admin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ToolDir() + "/setupmender-admin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {"XDG_RUNTIME_DIR=" + dir_.path()});
  }

  // The files on the disk other than the filler and the safe save's
  // ".tvbak" siblings (which a failed save may leave beside its target).
  std::vector<std::string> Written() const {
    std::vector<std::string> names;
    for (const std::string& name : hostile::FilesIn(disk_.Join(""))) {
      if (name != "filler" && !name.ends_with(".tvbak")) names.push_back(name);
    }
    return names;
  }

  TempDir dir_;
  hostile::SmallDisk disk_{256};
};

TEST_F(FullDisk, APatchThatDoesNotFitLeavesThePreviousPatch) {
  // The new installer differs in 60000 random bytes, which hardly compress, so the patch can't fit
  // into the 16384 bytes left free. Both installers lie in the ordinary folder, which keeps the
  // disk's shortage to the patch itself.
  const std::string payload = RandomBytes(150000, 5);
  std::string changed = payload;
  changed.replace(1000, 60000, RandomBytes(60000, 6));
  const std::string old_setup = Installer("old.exe", payload);
  const std::string new_setup = Installer("new.exe", changed);
  const std::string patch = disk_.Join("update.patch");
  // Written before the disk is filled, since it needs room of its own.
  WriteFile(patch, kPrevious);
  disk_.FillLeaving(16 * 1024);

  RunResult r = RunProgram({ToolDir() + "/setupmender", "--action=gen", "--old=" + old_setup,
                            "--new=" + new_setup, "--patch=" + patch});
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> errors = ErrorLines(r.err);
  ASSERT_FALSE(errors.empty());
  // Only the last line is fixed; lines reported before it may vary.
  EXPECT_EQ(errors.back(), "patch_generator.cc: GeneratePatchFile Fail");
  EXPECT_EQ(ReadFile(patch), kPrevious);
  // Besides the old patch, nothing may remain, such as a partly written temporary file.
  EXPECT_EQ(Written(), std::vector<std::string>{"update.patch"});
}

TEST_F(FullDisk, ATemporaryBinThatDoesNotFitFailsTheAction) {
  // gen and verify_setup write the bins beside the installers.
  const std::string old_setup = disk_.Join("old.exe");
  // Only the finished installer is copied to the small disk. Its payload of 100000 bytes can't be
  // unpacked into the 32768 bytes left.
  std::filesystem::copy_file(Installer("built.exe", RandomBytes(100000, 7)), old_setup);
  disk_.FillLeaving(32 * 1024);
  const struct {
    std::vector<std::string> args;
    std::string last_error;
  } cases[] = {
      {{"--action=gen", "--old=" + old_setup, "--new=" + old_setup, "--patch=" + dir_.Join("update.patch")},
       "patch_generator.cc: ExtractSetupToBin Fail"},
      {{"--action=verify_setup", "--setup1=" + old_setup, "--setup2=" + old_setup},
       "patch_generator.cc: ExtractSetupToBin Fail " + old_setup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {ToolDir() + "/setupmender"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, 1);
    const std::vector<std::string> errors = ErrorLines(r.err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), c.last_error);
    // A cut bin left behind would show up here, and would also take room from the next case.
    EXPECT_EQ(Written(), std::vector<std::string>{"old.exe"});
    EXPECT_FALSE(FileExists(dir_.Join("update.patch")));
  }
}

TEST_F(FullDisk, SavedFilesThatDoNotFitKeepWhatTheyHeld) {
  const std::string backup = RandomBytes(100000, 8);
  testing_support::WriteProductContainer(dir_.path(), backup);
  WriteFile(dir_.Join("backup.exe"), backup);
  // The 20000 semicolons make the settings larger than the 8192 bytes that will be free.
  WriteFile(dir_.Join("settings.txt"), "[BLACK]\ncount=1\nmd5_0=0123456789abcdef0123456789abcdef\n" +
                                           std::string(20000, ';') + "\n");
  // Made while there is room, as input for the decrypt case; without it that case would fail for a
  // missing file and prove nothing about the disk.
  ASSERT_EQ(Admin({"settings", "encrypt", dir_.Join("settings.txt"), dir_.Join("settings.enc")}).exit_code, 0);
  disk_.FillLeaving(8 * 1024);

  const struct {
    const char* name;
    std::vector<std::string> args;
    // The same path the arguments name as output, kept apart so the checks can find it.
    std::string out;
  } cases[] = {
      {"container extract", {"container", "extract", dir_.path(), "installbak.exe", disk_.Join("setup_old.exe")},
       disk_.Join("setup_old.exe")},
      {"container pack", {"container", "pack", disk_.Join("sysmodel.bin"), "TVIme_BackUp_installbak.exe=" + dir_.Join("backup.exe")},
       disk_.Join("sysmodel.bin")},
      {"settings encrypt", {"settings", "encrypt", dir_.Join("settings.txt"), disk_.Join("settings.enc")},
       disk_.Join("settings.enc")},
      {"settings decrypt", {"settings", "decrypt", dir_.Join("settings.enc"), disk_.Join("settings.txt")},
       disk_.Join("settings.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both runs matter: a new file must stay absent, while an existing one must keep its old
    // content.
    for (bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "over an existing file" : "new file");
      std::filesystem::remove(c.out);
      if (existing) WriteFile(c.out, kPrevious);
      RunResult r = Admin(c.args);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      // The wording differs between the commands, so only the presence of a message is checked.
      EXPECT_NE(r.err, "");
      // The extraction removes an earlier output before it starts; the
      // others leave it whole.
      const bool kept = existing && std::string(c.name) != "container extract";
      EXPECT_EQ(FileExists(c.out), kept);
      if (kept) {
        EXPECT_EQ(ReadFile(c.out), kPrevious);
      }
      // The next case gets the same room.
      std::filesystem::remove(c.out);
      // A leftover sibling would shrink the free space for later runs. FilesIn returns a finished
      // list, so removing files inside the loop disturbs no directory iteration.
      for (const std::string& name : hostile::FilesIn(disk_.Join(""))) {
        if (name.ends_with(".tvbak")) std::filesystem::remove(disk_.Join(name));
      }
    }
  }
}

}  // namespace
