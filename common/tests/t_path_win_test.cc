// Paths with drive roots and backslashes, the shell's application-data
// folder and the version facts on Windows.
#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>

#include "common/t_path.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::PathJoin;
using testing_support::TempDir;

t_str T(const std::string& utf8) { return t_str(platform::Utf8ToUtf16(utf8).c_str()); }
std::string Utf8(const t_str& s) { return platform::Utf16ToUtf8(std::u16string_view(s.Text(), s.Length())); }

// The drive the system is on ("C:").
std::string SystemDrive() {
  // GetSystemDirectoryW returns the length without the terminator, so n ends the string exactly.
  // The first two code units of "C:\Windows\system32" are "C:", a drive without its root
  // backslash; the cases below add the backslash themselves where they want it.
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return platform::Utf16ToUtf8(std::u16string(platform::AsUtf16(folder), n).substr(0, 2));
}

// A drive root is its own parent, and a trailing backslash is dropped with no level lost: "C:\a\"
// gives "C:\a". Relative paths have no parent here, unlike in the POSIX build, where "a/b" gives
// "a". "/" does not count as a separator, so "C:/a/b" fails as well.
TEST(TPathWinTest, GetParent) {
  struct Case {
    const char* path;
    bool found;
    const char* parent;
  };
  const Case cases[] = {
      {"C:\\a\\b", true, "C:\\a"}, {"C:\\a", true, "C:\\"},   {"C:\\", true, "C:\\"},
      {"C:\\a\\", true, "C:\\a"}, {"a\\b", false, ""},        {"name", false, ""},
      {"C:/a/b", false, ""},      {"\\\\srv\\share\\f", true, "\\\\srv\\share"},
  };
  for (const Case& c : cases) {
    t_str parent;
    EXPECT_EQ(t_path::GetParent(T(c.path), parent), c.found) << c.path;
    // The text left in parent after a failure is not checked, so this test promises callers
    // nothing about it.
    if (c.found) {
      EXPECT_EQ(Utf8(parent), c.parent) << c.path;
    }
  }
}

TEST(TPathWinTest, IsDirectory) {
  TempDir dir;
  const std::string file = PathJoin(dir.path(), "file");
  testing_support::WriteFile(file, "x");
  const std::string drive = SystemDrive();
  struct Case {
    std::string path;
    bool folder;
  };
  const Case cases[] = {
      {drive, true},       {drive + "\\", true},      {dir.path(), true}, {dir.path() + "\\", true},
      {file, false},       {file + "\\", false},      {PathJoin(dir.path(), "missing"), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(t_path::IsDirectory(T(c.path)), c.folder) << c.path;
  // Both spellings of the drive count as a root, with and without the backslash.
  EXPECT_TRUE(t_path::IsRoot(T(drive)));
  EXPECT_TRUE(t_path::IsRoot(T(drive + "\\")));
  EXPECT_FALSE(t_path::IsRoot(T(dir.path())));
}

TEST(TPathWinTest, FoldersComeFromTheShell) {
  wchar_t expected[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, expected), S_OK);
  t_errorChain chain;
  t_str roaming;
  ASSERT_TRUE(t_path::GetRoamingAppData(chain, roaming));
  EXPECT_EQ(std::u16string(roaming.Text()), std::u16string(platform::AsUtf16(expected)));

  // The first of LocalLow, Roaming and Local beside it that exists.
  t_str parent, user;
  // The candidates are siblings of the roaming folder, so they are looked for in its parent. If
  // none of them is a folder, the roaming folder itself is the expected answer.
  ASSERT_TRUE(t_path::GetParent(roaming, parent));
  ASSERT_TRUE(t_path::GetUserDataFolder(chain, user));
  std::string chosen;
  for (const char* name : {"LocalLow", "Roaming", "Local"}) {
    if (t_path::IsDirectory(T(PathJoin(Utf8(parent), name)))) {
      chosen = PathJoin(Utf8(parent), name);
      break;
    }
  }
  EXPECT_EQ(Utf8(user), chosen.empty() ? Utf8(roaming) : chosen);

  // The product folder is cached for the whole process. Without this reset an answer cached by an
  // earlier test could come back in place of one derived from user.
  t_path::ResetProductDataFolderForTesting();
  t_str product;
  ASSERT_TRUE(t_path::GetProductDataFolder(chain, product));
  EXPECT_EQ(Utf8(product), Utf8(user) + "\\TorvaPy");
  EXPECT_TRUE(chain.Empty());
}

TEST(TPathWinTest, VersionIsTheSystemsOwn) {
  t_path::t_osVersion version, product;
  ASSERT_TRUE(t_path::GetOsVersion(&version, &product));
  OSVERSIONINFOW told = {};
  told.dwOSVersionInfoSize = sizeof(told);
  // What a program without a manifest is told is never above the real version.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(GetVersionExW(&told));
#pragma GCC diagnostic pop
  // The major version is weighted so that both numbers compare as one: 6.2 becomes 602 and 10.0
  // becomes 1000.
  EXPECT_GE(version.major * 100 + version.minor, told.dwMajorVersion * 100 + told.dwMinorVersion);
  EXPECT_EQ(product.major, version.major);
  EXPECT_EQ(product.build, version.build);
  EXPECT_TRUE(t_path::IsVistaOrLater());
}

}  // namespace
