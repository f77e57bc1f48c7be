#include "base/file.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
// windows.h names DeleteFileA or DeleteFileW "DeleteFile"; here it is the kit's.
#undef DeleteFile
#endif

#include "base/file_path.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

using testing_support::FsPath;
using testing_support::PathJoin;
using testing_support::TempDir;

std::u16string U(const std::string& s) { return platform::Utf8ToUtf16(s); }

TEST(FileTest, OpenExistingFailsForMissingFileAndFolders) {
  TempDir dir;
  File missing(U(dir.Join("nope")), File::FLAG_OPEN | File::FLAG_READ);
  EXPECT_FALSE(missing.IsValid());
  EXPECT_EQ(missing.error(), platform::kErrorFileNotFound);
  File folder(U(dir.path()), File::FLAG_OPEN | File::FLAG_READ);
  EXPECT_FALSE(folder.IsValid());
  EXPECT_EQ(folder.error(), platform::kErrorAccessDenied);
}

TEST(FileTest, ParentReferenceIsRefused) {
  TempDir dir;
  testing_support::WriteFile(dir.Join("a"), "x");
  std::filesystem::create_directory(FsPath(dir.Join("sub")));
  std::vector<std::string> paths = {PathJoin(PathJoin(dir.Join("sub"), ".."), "a")};
#ifdef _WIN32
  paths.push_back(dir.Join("sub") + "/../a");  // Windows takes "/" as a separator too
#endif
  for (const std::string& path : paths) {
    File f(U(path), File::FLAG_OPEN | File::FLAG_READ);
    EXPECT_FALSE(f.IsValid()) << path;
    EXPECT_EQ(f.error(), platform::kErrorAccessDenied) << path;
  }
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
  EXPECT_EQ(r.Seek(File::FROM_END, -1), 2);
  EXPECT_EQ(r.Seek(File::FROM_CURRENT, -2), 0);
  EXPECT_EQ(r.ReadAtCurrentPos(buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // A moved file keeps its handle; the one it came from is closed.
  File moved = std::move(r);
  EXPECT_FALSE(r.IsValid());
  EXPECT_EQ(moved.GetLength(), 3);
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
  std::filesystem::create_directories(FsPath(PathJoin(sub, "deeper")));
  testing_support::WriteFile(PathJoin(PathJoin(sub, "deeper"), "f"), "x");
  testing_support::WriteFile(PathJoin(sub, "g"), "y");
  // A read-only file goes too (on POSIX the folder's permission decides).
  std::filesystem::permissions(FsPath(PathJoin(sub, "g")), std::filesystem::perms::owner_read);
  EXPECT_TRUE(DirectoryExists(U(sub)));
  EXPECT_FALSE(DeleteFile(U(sub), false));
  EXPECT_TRUE(PathExists(U(sub)));
  EXPECT_TRUE(DeleteFile(U(sub), true));
  EXPECT_FALSE(PathExists(U(sub)));
  EXPECT_TRUE(DeleteFile(U(sub), true));  // already gone counts as deleted
  EXPECT_TRUE(DeleteFile(U(PathJoin(sub, "f")), false));  // so does a missing folder on the way

  const std::string file = dir.Join("plain");
  testing_support::WriteFile(file, "z");
  EXPECT_TRUE(PathExists(U(file)));
  EXPECT_FALSE(DirectoryExists(U(file)));
  EXPECT_TRUE(DeleteFile(U(file), false));
  EXPECT_FALSE(PathExists(U(file)));
}

// A held file: what was opened stays what is read, whatever another program
// does to the name. On Windows it cannot write, delete or rename the file
// (a sharing violation); on POSIX, which has no sharing modes, it can rename
// another file over the name, and the held descriptor still reads the file
// that was opened while StillNamedBy tells the name has changed.
TEST(FileTest, HeldFileStaysTheFileThatWasOpened) {
  TempDir dir;
  const std::string path = dir.Join("setup_new.exe");
  testing_support::WriteFile(path, "checked");
  testing_support::WriteFile(dir.Join("other"), "swapped");
  File held(U(path), File::FLAG_OPEN | File::FLAG_READ | File::FLAG_HOLD);
  ASSERT_TRUE(held.IsValid());
  EXPECT_TRUE(held.StillNamedBy(U(path)));
  std::error_code ec;
  std::filesystem::rename(FsPath(dir.Join("other")), FsPath(path), ec);
#ifdef _WIN32
  EXPECT_TRUE(ec) << "the held file was replaced";
  EXPECT_TRUE(held.StillNamedBy(U(path)));
  const std::wstring native = platform::Utf16ToWide(U(path));
  for (DWORD access : {DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
    HANDLE h = CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << std::hex << access;
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION}) << std::hex << access;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // Others may still read it.
  File reader(U(path), File::FLAG_OPEN | File::FLAG_READ);
  EXPECT_TRUE(reader.IsValid());
#else
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(held.StillNamedBy(U(path)));
#endif
  char bytes[16] = {};
  EXPECT_EQ(held.ReadAtCurrentPos(bytes, sizeof bytes), 7);
  EXPECT_EQ(std::string(bytes, 7), "checked");
}

// A link at the name is refused: the held file is the name's own.
TEST(FileTest, HeldFileIsNeverALink) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows lets only privileged users make symbolic links, and Wine does not report a host "
                  "link as a reparse point";
#endif
  TempDir dir;
  testing_support::WriteFile(dir.Join("target"), "elsewhere");
  testing_support::MakeSymlink(dir.Join("target"), dir.Join("link"));
  File held(U(dir.Join("link")), File::FLAG_OPEN | File::FLAG_READ | File::FLAG_HOLD);
  EXPECT_FALSE(held.IsValid());
}

#ifdef _WIN32
// Sharing modes exist on Windows only.
TEST(FileTest, ReadersLetOthersInWritersLetReadersInWindows) {
  TempDir dir;
  const std::string path = dir.Join("shared.bin");
  testing_support::WriteFile(path, "data");
  const std::wstring native = platform::Utf16ToWide(U(path));
  auto open_other = [&](DWORD access) {
    HANDLE h = CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return error;
  };
  {
    File reader(U(path), File::FLAG_OPEN | File::FLAG_READ);
    ASSERT_TRUE(reader.IsValid());
    EXPECT_EQ(open_other(GENERIC_READ), DWORD{ERROR_SUCCESS});
    EXPECT_EQ(open_other(GENERIC_WRITE), DWORD{ERROR_SUCCESS});
  }
  {
    File writer(U(path), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
    ASSERT_TRUE(writer.IsValid());
    EXPECT_EQ(open_other(GENERIC_READ), DWORD{ERROR_SUCCESS});
    EXPECT_EQ(open_other(GENERIC_WRITE), DWORD{ERROR_SHARING_VIOLATION});
    // A second writer of ours is told the same.
    File second(U(path), File::FLAG_OPEN | File::FLAG_WRITE);
    EXPECT_FALSE(second.IsValid());
    EXPECT_EQ(second.error(), platform::kErrorSharingViolation);
  }
}

TEST(FileTest, DevicesAreNoFilesWindows) {
  File device(u"NUL", File::FLAG_OPEN | File::FLAG_READ);
  EXPECT_FALSE(device.IsValid());
  EXPECT_EQ(device.error(), platform::kErrorAccessDenied);
}
#endif

}  // namespace
}  // namespace base
