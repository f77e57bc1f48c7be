// The install action with a tool folder it cannot write: the installer backup
// cannot become "setup_old.exe", so the run fails with exit status 1 and the
// folder holds nothing new. Root ignores permissions, so the program runs as
// the user nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/hostile/hostile_support.h"
#include "tests/support/container_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/tool_folder.h"

namespace {

using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::ToolDir;
using testing_support::WriteFile;

TEST(ToolFolder, InstallFailsCleanlyWhenTheToolFolderCannotBeWritten) {
  std::string why_not;
  if (!hostile::CanRunAsNobody(&why_not)) GTEST_SKIP() << why_not;
  namespace fs = std::filesystem;

  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string registry = dir.Join("registry");
  const std::vector<std::string> env = {"SETUPMENDER_REGISTRY_DIR=" + registry,
                                        "XDG_RUNTIME_DIR=" + dir.Join("run"),
                                        "XDG_DATA_HOME=" + dir.Join("xdg"), "HOME=" + dir.Join("home")};
  // The product as installed: its key names the folder and the version, and
  // the versioned folder's "Data" holds the container with the backup.
  const std::string product = dir.Join("product");
  fs::create_directories(product + "/1.2.3.4/Data");
  testing_support::WriteProductContainer(product + "/1.2.3.4/Data", "MZ installer backup");
  const std::string admin = ToolDir() + "/setupmender-admin";
  ASSERT_EQ(RunProgram({admin, "reg", "add", "HKLM\\Software\\TorvaInput", "/ve", "/d", product, "/f"}, env).exit_code, 0);
  ASSERT_EQ(RunProgram({admin, "reg", "add", "HKLM\\Software\\TorvaInput", "/v", "Version", "/d", "1.2.3.4", "/f"}, env)
                .exit_code,
            0);
  for (const char* folder : {"run", "xdg", "home"}) fs::create_directories(dir.Join(folder));
  hostile::GiveToNobody(registry);
  for (const char* folder : {"run", "xdg", "home"}) hostile::GiveToNobody(dir.Join(folder));
  ASSERT_EQ(chmod(dir.Join("run").c_str(), 0700), 0);

  // The tool folder with everything an apply run needs, then made read-only.
  testing_support::TempToolDir tool("tool");
  ASSERT_EQ(chmod(fs::path(tool.path()).parent_path().c_str(), 0755), 0);
  tool.AddBuilt("courgette.exe");
  WriteFile(tool.path() + "/update.patch", "patch");
  const std::vector<std::string> before = hostile::FilesIn(tool.path());
  ASSERT_EQ(chmod(tool.path().c_str(), 0555), 0);

  RunResult r = hostile::RunAsNobody(
      {tool.Tool(), "--action=install", "--oldv=1.2.3.4", "--oldhash=0123456789abcdef0123456789abcdef",
       "--newv=1.2.3.5", "--newhash=0123456789abcdef0123456789abcdef"},
      env);
  ASSERT_EQ(chmod(tool.path().c_str(), 0755), 0);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The first stage that writes into the tool folder is the one that fails.
  EXPECT_EQ(testing_support::ErrorLines(r.err),
            std::vector<std::string>{"patch_updater.cc: ExtractSetupFromBin Fail"});
  EXPECT_EQ(hostile::FilesIn(tool.path()), before);
}

}  // namespace
