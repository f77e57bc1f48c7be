#include "base/file_path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FilePathTest, JoinPath) {
  struct Case { std::u16string dir, name, expected; };
  for (const Case& c : std::vector<Case>{
           {u"/opt/app", u"Data", u"/opt/app/Data"},
           {u"/opt/app/", u"Data", u"/opt/app/Data"},
           {u"/opt/app///", u"Data", u"/opt/app/Data"},
           {u"/", u"Data", u"/Data"},
           {u"//", u"Data", u"/Data"},
           {u"", u"Data", u"Data"},
           {u"rel", u"setup_old.exe", u"rel/setup_old.exe"},
       }) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.expected) << std::string(c.dir.begin(), c.dir.end());
  }
}

TEST(FilePathTest, AddExtension) {
  struct Case { std::u16string path, ext, expected; };
  for (const Case& c : std::vector<Case>{
           {u"/a/setup_old.exe", u".bin", u"/a/setup_old.exe.bin"},
           {u"/a/setup.exe", u"._combine_file.bin", u"/a/setup.exe._combine_file.bin"},
           {u"/a/setup", u"bin", u"/a/setup.bin"},
           {u"/a/setup.", u"bin", u"/a/setup.bin"},
           {u"/a/setup", u"", u"/a/setup"},
           {u"/a/..", u".bin", u""},
           {u"/a/.", u".bin", u""},
           {u"", u".bin", u""},
           {u"/", u".bin", u""},
       }) {
    EXPECT_EQ(AddExtension(c.path, c.ext), c.expected);
  }
}

TEST(FilePathTest, BaseNameAndParentReference) {
  EXPECT_EQ(BaseName(u"/a/b/"), u"b");
  EXPECT_EQ(BaseName(u"b"), u"b");
  EXPECT_EQ(BaseName(u"/"), u"");
  EXPECT_TRUE(HasParentReference(u"/a/../b"));
  EXPECT_TRUE(HasParentReference(u".."));
  EXPECT_TRUE(HasParentReference(u"a/.."));
  EXPECT_FALSE(HasParentReference(u"/a/..b/c.."));
}

TEST(FilePathTest, ExeDirIsTheTestsFolder) {
  std::u16string dir = GetExeDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(BaseName(dir), u"tests");
}

}  // namespace
}  // namespace base
