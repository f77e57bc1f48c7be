#include "base/file.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

using testing_support::TempDir;

std::u16string U(const std::string& s) { return platform::Utf8ToUtf16(s); }

TEST(FileTest, OpenExistingFailsForMissingFileAndFolders) {
  TempDir dir;
  File missing(U(dir.Join("nope")), File::FLAG_OPEN | File::FLAG_READ);
  EXPECT_FALSE(missing.IsValid());
  EXPECT_EQ(missing.error(), platform::kErrorFileNotFound);
  File folder(U(dir.path()), File::FLAG_OPEN | File::FLAG_READ);
  EXPECT_FALSE(folder.IsValid());
}

TEST(FileTest, ParentReferenceIsRefused) {
  TempDir dir;
  testing_support::WriteFile(dir.Join("a"), "x");
  File f(U(dir.path() + "/sub/../a"), File::FLAG_OPEN | File::FLAG_READ);
  EXPECT_FALSE(f.IsValid());
  EXPECT_EQ(f.error(), platform::kErrorAccessDenied);
}

TEST(FileTest, CreateAlwaysTruncatesAndWrites) {
  TempDir dir;
  std::string path = dir.Join("out.bin");
  testing_support::WriteFile(path, "old contents that are long");
  {
    File f(U(path), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
    ASSERT_TRUE(f.IsValid());
    EXPECT_EQ(f.WriteAtCurrentPos("abc", 3), 3);
  }
  EXPECT_EQ(testing_support::ReadFile(path), "abc");
  File r(U(path), File::FLAG_OPEN | File::FLAG_READ);
  char buf[8];
  EXPECT_EQ(r.GetLength(), 3);
  EXPECT_EQ(r.Seek(File::FROM_BEGIN, 1), 1);
  EXPECT_EQ(r.ReadAtCurrentPos(buf, 8), 2);
  EXPECT_EQ(r.ReadAtCurrentPos(buf, 8), 0);
}

TEST(FileTest, ContentsEqual) {
  TempDir dir;
  const std::string block = testing_support::RandomBytes(2056 * 3, 1);
  struct Case { std::string a, b; bool equal; };
  for (const Case& c : std::vector<Case>{
           {"", "", true},
           {block, block, true},
           {block, block.substr(0, 2056 * 2), false},       // one ends on a block boundary
           {block, block + "x", false},                     // one byte longer
           {block, block.substr(0, 100) + "!" + block.substr(101), false},
           {"a", "b", false},
       }) {
    testing_support::WriteFile(dir.Join("a"), c.a);
    testing_support::WriteFile(dir.Join("b"), c.b);
    EXPECT_EQ(ContentsEqual(U(dir.Join("a")), U(dir.Join("b"))), c.equal)
        << c.a.size() << " vs " << c.b.size();
  }
  EXPECT_FALSE(ContentsEqual(U(dir.Join("a")), U(dir.Join("missing"))));
}

TEST(FileTest, DeleteFileRecursive) {
  TempDir dir;
  std::string sub = dir.Join("sub");
  ASSERT_EQ(testing_support::RunProgram({"mkdir", "-p", sub + "/deeper"}).exit_code, 0);
  testing_support::WriteFile(sub + "/deeper/f", "x");
  EXPECT_FALSE(DeleteFile(U(sub), false));
  EXPECT_TRUE(DeleteFile(U(sub), true));
  EXPECT_FALSE(PathExists(U(sub)));
  EXPECT_TRUE(DeleteFile(U(sub), true));  // already gone counts as deleted
}

}  // namespace
}  // namespace base
