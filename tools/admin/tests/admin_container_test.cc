/*
 * Runs the built setupmender-admin with its container subcommand and checks exit codes, output and
 * the files left behind. Admin puts the program and subcommand before a test's arguments, and each
 * test works in its own TempDir. The cases run from a pack, list and extract sequence to a plain
 * file, a missing file and a table of failures, where 2 stands for a wrong command line and 1 for
 * a command that could not be carried out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::FileExists;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

RunResult Admin(std::vector<std::string> args) {
  args.insert(args.begin(), {testing_support::ToolProgram("setupmender-admin"), "container"});
  return RunProgram(args);
}

TEST(AdminContainerTest, PackListAndExtract) {
  TempDir dir;
  const std::string installer = RandomBytes(5000, 1);
  const std::string unnamed = RandomBytes(2000, 2);
  WriteFile(dir.Join("setup.exe"), installer);
  WriteFile(dir.Join("data.bin"), unnamed);
  WriteFile(dir.Join("ciku"), "ciku");
  WriteFile(dir.Join("empty"), "");
  const std::string container = dir.Join("sysmodel.bin");

  // Each entry is NAME=FILE; nothing before the equals sign makes the unnamed entry.
  RunResult r = Admin({"pack", container, "TVIme_BackUp_installbak.exe=" + dir.Join("setup.exe"),
                       "=" + dir.Join("data.bin"), "TVIme_BackUp_词库.dat=" + dir.Join("ciku"),
                       "zero=" + dir.Join("empty")});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  r = Admin({"list", container});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Name, tab, size, in the order packed. The unnamed entry's line therefore begins with the tab.
  EXPECT_EQ(r.out, "TVIme_BackUp_installbak.exe\t5000\n\t2000\nTVIme_BackUp_词库.dat\t4\nzero\t0\n");

  struct Case {
    const char* module;
    std::string expected;
  };
  // extract takes a folder and a module name. It finds the entry in sysmodel.bin by the prefixed
  // name, ignoring case, while the module "sysmodel.bin" stands for the unnamed entry.
  const Case cases[] = {{"installbak.exe", installer},
                        {"INSTALLBAK.EXE", installer},
                        {"sysmodel.bin", unnamed},
                        {"词库.dat", "ciku"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    r = Admin({"extract", dir.path(), c.module, dir.Join("out.exe")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(dir.Join("out.exe")), c.expected);
  }
  // A module that is not there (the entry "zero" has no prefix) fails, and a
  // stale output is gone.
  r = Admin({"extract", dir.path(), "zero", dir.Join("out.exe")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(FileExists(dir.Join("out.exe")));
}

TEST(AdminContainerTest, ListsAPlainFileAsTheUnnamedEntry) {
  TempDir dir;
  WriteFile(dir.Join("plain"), "not a container");
  const RunResult r = Admin({"list", dir.Join("plain")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\t15\n");
}

TEST(AdminContainerTest, ListOfAFileThatCannotBeOpenedFailsWithTheReason) {
  TempDir dir;
  const RunResult r = Admin({"list", dir.Join("missing")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The path, then the system's error for a missing file (code 2).
  EXPECT_EQ(r.err.rfind("cannot open " + dir.Join("missing") + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("系统错误2: "), std::string::npos) << r.err;
}

TEST(AdminContainerTest, Failures) {
  TempDir dir;
  WriteFile(dir.Join("f"), "x");
  // The length is given because the literal holds zero bytes: 4 + 12 + 5 = 21. Without it the
  // string would end after "DICT".
  WriteFile(dir.Join("damaged"), std::string("DICT\0\0\0\0\0\0\0\0\0\0\0\0short", 21));
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {{}, 2},
      {{"unpack"}, 2},
      {{"pack", dir.Join("o")}, 2},
      {{"pack", dir.Join("o"), "no-equals-sign"}, 2},
      {{"list"}, 2},
      {{"extract", dir.path(), "installbak.exe"}, 2},
      {{"pack", dir.Join("o"), "a=" + dir.Join("missing")}, 1},
      {{"pack", dir.Join("o"), std::string(128, 'n') + "=" + dir.Join("f")}, 1},
      {{"pack", dir.Join("o"), "\xF0\x9F\x98\x80=" + dir.Join("f")}, 1},  // not in code page 936
      {{"list", dir.Join("damaged")}, 1},
      {{"extract", dir.path(), "installbak.exe", dir.Join("out")}, 1},  // no sysmodel.bin
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    EXPECT_EQ(Admin(c.args).exit_code, c.exit_code);
  }
  // All the pack cases with an output share "o", so this one check shows that none of them left a
  // file.
  EXPECT_FALSE(FileExists(dir.Join("o")));
}

}  // namespace
