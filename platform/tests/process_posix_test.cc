/*
 * Checks how a program name becomes an argument list and how that list is started as a child
 * process. ResolveSpawnArgv finds the program and, for a Windows image, puts the runner named in
 * the environment in front. SpawnProcess takes a list whose first entry is a full path, and
 * WaitForProcess collects the exit code once. Failures to resolve or start come back as Windows
 * error codes.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

using testing_support::ScopedEnv;
using testing_support::WriteExecutable;

TEST(ResolveSpawnArgvTest, FindsProgramsAndRefusesOthers) {
  ScopedEnv path_env("PATH");
  ScopedEnv runner_env(kPeRunnerVariable);
  unsetenv(kPeRunnerVariable);
  TempDir dir;
  WriteExecutable(dir.Join("tool"), "#!/bin/sh\n");
  WriteFile(dir.Join("plain"), "#!/bin/sh\n");
  mkdir(dir.Join("folder").c_str(), 0755);
  // The missing folder comes first, so the search has to go on past it.
  setenv("PATH", ("/nonexistent:" + dir.path()).c_str(), 1);

  uint32_t error = 0;
  auto argv = ResolveSpawnArgv({u"tool", u"a b"}, &error);
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{dir.Join("tool"), "a b"}));

  argv = ResolveSpawnArgv({Utf8ToUtf16(dir.Join("tool"))}, &error);
  ASSERT_TRUE(argv);
  EXPECT_EQ((*argv)[0], dir.Join("tool"));

  // A missing program is reported as not found, one that is there but cannot be run as access
  // denied. The folder has execute bits from its mode 0755 and is refused all the same.
  struct Refused {
    std::u16string program;
    uint32_t error;
  } refused[] = {
      {u"missing", kErrorFileNotFound},
      {Utf8ToUtf16(dir.Join("missing")), kErrorFileNotFound},
      {u"plain", kErrorAccessDenied},
      {Utf8ToUtf16(dir.Join("plain")), kErrorAccessDenied},
      {Utf8ToUtf16(dir.Join("folder")), kErrorAccessDenied},
      {u"", kErrorFileNotFound},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(ResolveSpawnArgv({r.program}, &error)) << Utf16ToUtf8(r.program);
    EXPECT_EQ(error, r.error) << Utf16ToUtf8(r.program);
  }
  EXPECT_FALSE(ResolveSpawnArgv({}, &error));
  // The length 3 keeps the zero inside the string. A C argument ends at the first zero, so a child
  // would get only the letter before it.
  EXPECT_FALSE(ResolveSpawnArgv({u"tool", std::u16string(u"a\0b", 3)}, &error));
  EXPECT_EQ(error, kErrorInvalidParameter);
}

TEST(ResolveSpawnArgvTest, PeImagesGoThroughTheRunner) {
  ScopedEnv runner_env(kPeRunnerVariable);
  TempDir dir;
  WriteFile(dir.Join("setup.exe"), "MZ\x90\x00 rest of an image");  // not executable
  WriteExecutable(dir.Join("script"), "#!/bin/sh\n");
  WriteExecutable(dir.Join("runner"), "#!/bin/sh\n");
  const std::u16string image = Utf8ToUtf16(dir.Join("setup.exe"));
  uint32_t error = 0;

  unsetenv(kPeRunnerVariable);
  EXPECT_FALSE(ResolveSpawnArgv({image}, &error));  // started directly, and it cannot be
  EXPECT_EQ(error, kErrorAccessDenied);

  setenv(kPeRunnerVariable, dir.Join("runner").c_str(), 1);
  auto argv = ResolveSpawnArgv({image, u"/NOMUTEX", u"x y"}, &error);
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{dir.Join("runner"), dir.Join("setup.exe"),
                                             "/NOMUTEX", "x y"}));
  // Other programs are started directly.
  argv = ResolveSpawnArgv({Utf8ToUtf16(dir.Join("script")), u"a"}, &error);
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{dir.Join("script"), "a"}));

  // The image exists, so not found here speaks of the runner.
  setenv(kPeRunnerVariable, dir.Join("no-runner").c_str(), 1);
  EXPECT_FALSE(ResolveSpawnArgv({image}, &error));
  EXPECT_EQ(error, kErrorFileNotFound);
}

TEST(SpawnProcessTest, ChildGetsOnlyTheStandardStreams) {
  TempDir dir;
  // A descriptor opened without close-on-exec, as a careless caller might.
  int fd = open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  // The script looks at its own descriptors: exit code 3 means the one passed as $1 leaked into
  // the child, 4 that standard error is missing.
  WriteExecutable(dir.Join("check"),
                  "#!/bin/sh\n[ -e /proc/$$/fd/$1 ] && exit 3\n[ -e /proc/$$/fd/2 ] || exit 4\n"
                  "exit 0\n");
  uint32_t error = 0;
  std::optional<pid_t> pid = SpawnProcess({dir.Join("check"), std::to_string(fd)}, &error);
  ASSERT_TRUE(pid);
  int32_t code = -1;
  ASSERT_TRUE(WaitForProcess(*pid, &code));
  EXPECT_EQ(code, 0);
  close(fd);
  // Already reaped.
  EXPECT_FALSE(WaitForProcess(*pid, &code));
}

TEST(SpawnProcessTest, ExecFailureIsReported) {
  TempDir dir;
  // The file may be executed but has neither a #! line nor a known program format, so it is the
  // exec call that fails. SpawnProcess reports that itself instead of returning a pid.
  WriteExecutable(dir.Join("junk"), "\x01\x02\x03\x04 not a program");
  uint32_t error = 0;
  EXPECT_FALSE(SpawnProcess({dir.Join("junk")}, &error));
  EXPECT_EQ(error, kErrorBadExeFormat);
  EXPECT_FALSE(SpawnProcess({dir.Join("none")}, &error));
  EXPECT_EQ(error, kErrorFileNotFound);
}

}  // namespace
}  // namespace platform
