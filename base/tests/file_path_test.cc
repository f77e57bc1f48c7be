/*
 * Checks the path helpers as pure text operations, mostly from tables of inputs and expected
 * results. Windows and POSIX have separate tables because they differ in which characters separate
 * folders and what counts as a root, while the loops that walk the tables are shared. The last two
 * tests look at the running program's folder and at conversion to the native string type.
 */
#include "base/file_path.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace base {
namespace {

// Converts to UTF-8 so that a failing row can name its path in the message.
std::string Show(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

struct JoinCase {
  std::u16string dir, name, expected;
};
// An empty `expected` means the path is refused, not that the extension was dropped: an empty
// `ext` gives the path back unchanged.
struct ExtensionCase {
  std::u16string path, ext, expected;
};

#ifdef _WIN32
// Windows paths: "\" joins, "/" counts as a separator too, "X:\" is a root.
const JoinCase kJoinCases[] = {
    {u"C:\\Program Files\\app", u"Data", u"C:\\Program Files\\app\\Data"},
    {u"C:\\app\\", u"Data", u"C:\\app\\Data"},
    {u"C:\\app\\/\\", u"Data", u"C:\\app\\Data"},
    {u"C:/app/", u"Data", u"C:/app\\Data"},
    {u"C:\\", u"Data", u"C:\\Data"},
    {u"\\", u"Data", u"\\Data"},
    {u"", u"Data", u"Data"},
    {u"rel", u"setup_old.exe", u"rel\\setup_old.exe"},
};
// A dot is added only when `ext` lacks one, so "setup" with "bin" gives "setup.bin". Paths without
// a real file name, such as "..", a root or a bare drive, give an empty result.
const ExtensionCase kExtensionCases[] = {
    {u"C:\\a\\setup_old.exe", u".bin", u"C:\\a\\setup_old.exe.bin"},
    {u"C:\\a\\setup.exe", u"._combine_file.bin", u"C:\\a\\setup.exe._combine_file.bin"},
    {u"C:\\a\\setup", u"bin", u"C:\\a\\setup.bin"},
    {u"C:\\a\\setup", u"", u"C:\\a\\setup"},
    {u"C:\\a\\..", u".bin", u""},
    {u"C:\\a/.", u".bin", u""},
    {u"", u".bin", u""},
    {u"C:\\", u".bin", u""},
    {u"C:", u".bin", u""},
};
#else
// Trailing separators collapse into one before the name is added, and a path made only of them
// remains the root: "//" with "Data" gives "/Data". An empty folder adds no separator, so the name
// stays relative.
const JoinCase kJoinCases[] = {
    {u"/opt/app", u"Data", u"/opt/app/Data"},
    {u"/opt/app/", u"Data", u"/opt/app/Data"},
    {u"/opt/app///", u"Data", u"/opt/app/Data"},
    {u"/", u"Data", u"/Data"},
    {u"//", u"Data", u"/Data"},
    {u"", u"Data", u"Data"},
    {u"rel", u"setup_old.exe", u"rel/setup_old.exe"},
    {u"/opt/a\\b", u"c", u"/opt/a\\b/c"},  // a backslash is a character here
};
// "setup." with "bin" gives "setup.bin", as the dot already there is not doubled.
const ExtensionCase kExtensionCases[] = {
    {u"/a/setup_old.exe", u".bin", u"/a/setup_old.exe.bin"},
    {u"/a/setup.exe", u"._combine_file.bin", u"/a/setup.exe._combine_file.bin"},
    {u"/a/setup", u"bin", u"/a/setup.bin"},
    {u"/a/setup.", u"bin", u"/a/setup.bin"},
    {u"/a/setup", u"", u"/a/setup"},
    {u"/a/..", u".bin", u""},
    {u"/a/.", u".bin", u""},
    {u"", u".bin", u""},
    {u"/", u".bin", u""},
};
#endif

TEST(FilePathTest, JoinPath) {
  for (const JoinCase& c : kJoinCases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.expected) << Show(c.dir);
  }
}

TEST(FilePathTest, AddExtension) {
  for (const ExtensionCase& c : kExtensionCases) {
    EXPECT_EQ(AddExtension(c.path, c.ext), c.expected) << Show(c.path);
  }
}

// A parent reference is a whole component equal to "..", so "..b" and "c.." do not count. BaseName
// ignores a trailing separator and gives an empty name for a root.
TEST(FilePathTest, BaseNameAndParentReference) {
  struct Case {
    std::u16string path, base;
    bool parent_reference;
  } cases[] = {
#ifdef _WIN32
      {u"C:\\a\\b\\", u"b", false},
      {u"C:\\a/b", u"b", false},
      {u"C:\\a\\..\\b", u"b", true},
      {u"C:\\a/../b", u"b", true},  // the system takes "/" as a separator too
      {u"C:\\a\\..b\\c..", u"c..", false},
      {u"C:\\", u"", false},
      {u"C:", u"", false},
#else
      {u"/a/b/", u"b", false},
      {u"/", u"", false},
      {u"/a/../b", u"b", true},
      {u"a/..", u"..", true},
      {u"/a/..b/c..", u"c..", false},
      {u"/a\\..\\b", u"a\\..\\b", false},  // no separators in it here
#endif
      {u"b", u"b", false},
      {u"..", u"..", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseName(c.path), c.base) << Show(c.path);
    EXPECT_EQ(HasParentReference(c.path), c.parent_reference) << Show(c.path);
  }
}

TEST(FilePathTest, ExeDirIsTheTestsFolder) {
  std::u16string dir = GetExeDir();
  ASSERT_FALSE(dir.empty());
  // Holds only while the test program is built into a folder named "tests".
  EXPECT_EQ(BaseName(dir), u"tests");
  // JoinPath accepts either form, but callers that append text themselves depend on there being no
  // trailing separator.
  EXPECT_NE(dir.back(), kPathSeparator);
}

TEST(FilePathTest, ToNativeKeepsTheText) {
  // Non-ASCII characters and a space make a lossy conversion visible.
  const std::u16string path = JoinPath(u"\u4e2d\u6587 dir", u"setup.exe");
#ifdef _WIN32
  EXPECT_EQ(ToNative(path), platform::Utf16ToWide(path));
#else
  EXPECT_EQ(ToNative(path), platform::Utf16ToUtf8(path));
#endif
}

}  // namespace
}  // namespace base
