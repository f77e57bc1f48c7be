// The foundation library's files on CreateFileW: the open modes' sharing, the
// retries, and the file helpers on real Windows files. What the modes create
// and write is tested on both builds in t_file_test.cc.
#include <windows.h>

// The Windows headers name these as macros for their W forms; here they are
// the foundation library's own.
#undef DeleteFile
#undef MoveFile

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/t_file.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/error_chain.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Entries;
using testing_support::PathJoin;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

t_str T(const std::string& utf8) { return t_str(platform::Utf8ToUtf16(utf8).c_str()); }
std::u16string U(const std::string& utf8) { return platform::Utf8ToUtf16(utf8); }
// The result owns its characters, so the copy outlives the temporary that U returns and
// W(path).c_str() stays valid for the whole call it is passed to.
std::wstring W(const std::string& utf8) { return std::wstring(platform::AsWide(U(utf8))); }

// The entry AddSystemError makes for `code`.
std::u16string SystemEntry(uint32_t code) {
  // Going through t_errorChain itself gives the text that a failed call is expected to add, so no
  // test spells out the system's message.
  t_errorChain chain;
  chain.AddSystemError(code);
  return Entries(chain).front();
}

// A missing path gives INVALID_FILE_ATTRIBUTES, which has every bit set, so a test that expects
// the read-only bit to be clear also fails when the file is gone.
DWORD Attributes(const std::string& path) { return GetFileAttributesW(W(path).c_str()); }

TEST(TFileWinTest, SharingOfTheModes) {
  TempDir dir;
  const std::string path = PathJoin(dir.path(), "shared.bin");
  // The file must exist beforehand, because some rows start with a mode that does not create it.
  WriteFile(path, "0123456789");
  // One thread holds the path's lock recursively, so what decides here is
  // the sharing of the handles.
  struct Case {
    int first;
    int second;
    bool second_opens;
  };
  // The order within a pair matters, since each open must be compatible with the handle already
  // there. Two appenders or two kFileReadWrite handles coexist, while kFileCreate and kFileRead
  // exclude each other whichever comes first.
  const Case cases[] = {
      {kFileRead, kFileRead, true},         {kFileRead, kFileCreate, false},
      {kFileCreate, kFileRead, false},      {kFileAppend, kFileAppend, true},
      {kFileReadWrite, kFileReadWrite, true}, {kFileOpenAlways, kFileReadWrite, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    t_errorChain chain;
    // Both objects live inside the loop body, so their handles are gone before the next row.
    // Otherwise the reader of the second row would block the kFileCreate open that begins the
    // third.
    t_fileWrite first;
    ASSERT_TRUE(first.Open(chain, T(path), c.first));
    t_fileWrite second;
    EXPECT_EQ(second.Open(chain, T(path), c.second), c.second_opens);
    if (!c.second_opens) {
      // The chain is new for each row and its whole list is compared: first the system's reason,
      // then the path. An entry added per retry would break this.
      EXPECT_EQ(Entries(chain), (std::vector<std::u16string>{SystemEntry(ERROR_SHARING_VIOLATION),
                                                             U("打开文件失败：" + path)}));
    }
  }
}

TEST(TFileWinTest, FileHeldWithoutSharingFailsAfterTheRetries) {
  TempDir dir;
  const std::string path = PathJoin(dir.path(), "held.bin");
  WriteFile(path, "x");
  // A share mode of 0 refuses any later open for reading or writing, even from this same process,
  // so no second program is needed.
  HANDLE held = CreateFileW(W(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  t_errorChain chain;
  t_fileRead r;
  EXPECT_FALSE(r.Open(chain, T(path)));
  EXPECT_EQ(Entries(chain),
            (std::vector<std::u16string>{SystemEntry(ERROR_SHARING_VIOLATION), U("打开文件失败：" + path)}));
  CloseHandle(held);
  // Once the other program lets go the file opens.
  t_errorChain again;
  // The same t_fileRead is used again, so a failed Open must leave it fit for another try. The new
  // chain keeps the earlier failure out of this result.
  EXPECT_TRUE(r.Open(again, T(path)));
}

TEST(TFileWinTest, ReadOnlyFileIsClearedAndOpenedForWriting) {
  TempDir dir;
  const std::string path = PathJoin(dir.path(), "ro.bin");
  WriteFile(path, "old");
  ASSERT_TRUE(SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_READONLY));
  t_errorChain chain;
  t_fileWrite w;
  // Windows refuses write access to a read-only file, so this open succeeds only if the attribute
  // is cleared on the way.
  ASSERT_TRUE(w.Open(chain, T(path), kFileCreate)) << testing::PrintToString(Entries(chain));
  ASSERT_TRUE(w.Write(chain, "new", 3));
  ASSERT_TRUE(w.Sync(chain));
  w.Close();
  EXPECT_EQ(ReadFile(path), "new");
  // The attribute stays cleared after Close; it is not put back.
  EXPECT_EQ(Attributes(path) & (FILE_ATTRIBUTE_READONLY), 0u);
}

TEST(TFileWinTest, SaveToReplacesAReadOnlyTargetThroughTheBackupSibling) {
  TempDir dir;
  const std::string target = PathJoin(dir.path(), "data.bin");
  WriteFile(target, "old");
  ASSERT_TRUE(SetFileAttributesW(W(target).c_str(), FILE_ATTRIBUTE_READONLY));
  t_fileBufWrite buf;
  t_errorChain chain;
  ASSERT_TRUE(buf.Write(chain, "new contents", 12));
  ASSERT_TRUE(buf.SaveTo(chain, T(target))) << testing::PrintToString(Entries(chain));
  EXPECT_EQ(ReadFile(target), "new contents");
  // No file with this ending may remain beside the target after a successful save.
  EXPECT_EQ(testing_support::NamesEndingWith(dir.path(), ".tvbak"), std::vector<std::string>{});
  // The target ends up writable, although it was read-only before the save.
  EXPECT_EQ(Attributes(target) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST(TFileWinTest, DeleteFile) {
  TempDir dir;
  t_errorChain chain;
  EXPECT_TRUE(t_path::DeleteFile(chain, T(PathJoin(dir.path(), "missing"))));
  const std::string ro = PathJoin(dir.path(), "ro");
  WriteFile(ro, "x");
  ASSERT_TRUE(SetFileAttributesW(W(ro).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(t_path::DeleteFile(chain, T(ro)));
  EXPECT_FALSE(testing_support::FileExists(ro));
  // The call reports success but must leave the folder in place, as the next file is written into
  // it.
  EXPECT_TRUE(t_path::DeleteFile(chain, T(dir.path())));  // a folder is no file
  EXPECT_TRUE(chain.Empty());

  // Open elsewhere without delete sharing: the file stays.
  const std::string open = PathJoin(dir.path(), "open");
  WriteFile(open, "x");
  // Deleting needs every open handle to share delete access. This one shares reading only, so the
  // delete meets a sharing violation.
  HANDLE held = CreateFileW(W(open).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(t_path::DeleteFile(chain, T(open)));
  CloseHandle(held);
  // The chain was checked to be empty above, so these two entries come from the failed delete
  // alone.
  EXPECT_EQ(Entries(chain), (std::vector<std::u16string>{SystemEntry(ERROR_SHARING_VIOLATION),
                                                         U("删除文件失败：\r\n    \u3000 " + open)}));
  EXPECT_TRUE(testing_support::FileExists(open));
}

TEST(TFileWinTest, MakeDirectoryAndMoveFile) {
  TempDir dir;
  t_errorChain chain;
  const std::string deep = PathJoin(PathJoin(PathJoin(dir.path(), "x"), "y"), "z");
  ASSERT_TRUE(t_path::MakeDirectory(chain, T(deep)));
  EXPECT_NE(Attributes(deep) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // A trailing backslash is accepted and does not count as one more folder to make.
  EXPECT_TRUE(t_path::MakeDirectory(chain, T(deep + "\\")));  // exists already

  const std::string a = PathJoin(dir.path(), "a"), b = PathJoin(deep, "b");
  WriteFile(a, "A");
  WriteFile(b, "B");
  // A plain replacing move is refused when the target is read-only, so this shows that MoveFile
  // deals with the attribute first.
  ASSERT_TRUE(SetFileAttributesW(W(b).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(t_path::MoveFile(chain, T(a), T(b))) << testing::PrintToString(Entries(chain));
  EXPECT_EQ(ReadFile(b), "A");
  EXPECT_FALSE(testing_support::FileExists(a));
  // Besides showing that success adds nothing, this lets the failed move below be compared with an
  // exact list.
  EXPECT_TRUE(chain.Empty());

  const std::string gone = PathJoin(dir.path(), "gone"), d = PathJoin(dir.path(), "d");
  EXPECT_FALSE(t_path::MoveFile(chain, T(gone), T(d)));
  EXPECT_EQ(Entries(chain),
            (std::vector<std::u16string>{SystemEntry(ERROR_FILE_NOT_FOUND),
                                         U("移动文件失败：\r\n    从 " + gone + "\r\n    到 " + d)}));
}

}  // namespace
