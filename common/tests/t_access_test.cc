// Access lists and labels. The POSIX form (the owner's mode bits) is tested
// here on POSIX; the Windows form, read back from the objects' security
// descriptors, in t_access_win_test.cc. Which objects get a label runs on
// both builds.
#include "common/t_access.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string>

#include "common/tests/common_fixtures.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::PathJoin;
using testing_support::TempDir;

t_str Str(const std::string& utf8) { return t_str(platform::Utf8ToUtf16(utf8).c_str()); }

#ifndef _WIN32
// Mode bits: the POSIX form of the access lists.

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TAccessTest, ClosedFilesGiveTheOwnerAccessAndNobodyElse) {
  TempDir dir;
  struct Case {
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {{0000, 0600}, {0400, 0600}, {0444, 0644}, {0640, 0640}, {0755, 0755}};
  for (const Case& c : cases) {
    std::string path = dir.Join("f" + std::to_string(c.before));
    testing_support::WriteFile(path, "data");
    ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SetPermissiveAclByHandle(fd));
    close(fd);
    EXPECT_EQ(ModeOf(path), c.after) << std::oct << c.before;
  }
  EXPECT_FALSE(SetPermissiveAclByHandle(-1));
}

TEST(TAccessTest, GrantAccessByName) {
  TempDir dir;
  struct Case {
    bool folder;
    mode_t before;
    bool merge;
    mode_t after;
  };
  const Case cases[] = {
      {false, 0440, true, 0640},  {false, 0666, false, 0600}, {false, 0000, false, 0600},
      {true, 0500, true, 0700},   {true, 0755, true, 0755},   {true, 0755, false, 0700},
      {true, 0000, true, 0700},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir.Join("o" + std::to_string(n++));
    if (c.folder) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      testing_support::WriteFile(path, "data");
    }
    ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    EXPECT_TRUE(GrantAccessByName(Str(path), t_objectType::kFileObject, c.merge));
    EXPECT_EQ(ModeOf(path), c.after) << path;
  }
  EXPECT_FALSE(GrantAccessByName(Str(dir.Join("missing")), t_objectType::kFileObject, true));
  EXPECT_FALSE(GrantAccessByName(Str(dir.Join("missing")), t_objectType::kFileObject, false));
  EXPECT_FALSE(GrantAccessByName(Str("CURRENT_USER\\Software\\TorvaInput"),
                                 t_objectType::kRegistryKey, false));
}

#endif

TEST(TAccessTest, LabelsSkipExecutablesAndNeedAnExistingObject) {
  TempDir dir;
  std::string file = dir.Join("data.bin");
  testing_support::WriteFile(file, "x");
  struct Case {
    std::string path;
    bool result;
    bool labelled;  // an existing object given the label
  };
  const Case cases[] = {
      {file, true, true},
      {dir.path(), true, true},
      {dir.Join("missing"), false, false},
      {PathJoin(dir.Join("missing"), "setup.EXE"), true, false},   // left alone
      {PathJoin(dir.Join("tool.exe.d"), "missing"), true, false},  // ".exe" anywhere in the path
      {dir.Join("tool.ex"), false, false},
  };
  for (const Case& c : cases) {
    // Wine keeps no integrity label on files and folders (measured with Wine
    // 8.0: setting one by name fails), so those cases cannot pass there.
    if (c.labelled && testing_support::UnderWine()) continue;
    EXPECT_EQ(LabelLowByName(Str(c.path)), c.result) << c.path;
  }

  {
    common_testing::OsFile open(file);
    EXPECT_TRUE(LabelLowByHandle(open.handle()));
  }
  // Not a file: on Windows the value names the current process instead.
  EXPECT_FALSE(LabelLowByHandle(kInvalidOsHandle));
}

}  // namespace
