// The foundation library's files on both builds: open modes, exact reads and
// seeks, two processes on one path, the buffered writer and its safe save, the
// text writer and the file helpers. The sharing modes and retries of
// CreateFileW are tested in t_file_win_test.cc; read-only folders, a child's
// file size limit and a second file system in POSIX-only cases here.
#include "common/t_file.h"

#ifdef _WIN32
#include <windows.h>
// windows.h names the W forms so; here they are the foundation library's.
#undef DeleteFile
#undef MoveFile
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/common_fixtures.h"
#include "common/tests/system_error_entry.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/error_chain.h"
#include "tests/support/test_support.h"

namespace {

using common_testing::IsReadOnly;
using common_testing::MakeReadOnly;
using testing_support::Entries;
using testing_support::FsPath;
using testing_support::PathJoin;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

t_str T(const std::string& path) { return t_str(platform::Utf8ToUtf16(path).c_str()); }
std::u16string U(const std::string& text) { return platform::Utf8ToUtf16(text); }

// `names` joined below `dir` with the platform's separator.
std::string Below(const std::string& dir, std::initializer_list<const char*> names) {
  std::string path = dir;
  for (const char* name : names) path = PathJoin(path, name);
  return path;
}

#ifndef _WIN32
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
#endif

class FileTest : public ::testing::Test {
 protected:
  TempDir runtime_;
  TempDir dir_;
  // The lock files of the POSIX named-lock stand-in stay in a folder of the
  // test's own, which a second process started by the test shares; Windows has
  // kernel mutexes and ignores the variable.
  ScopedEnv locks_{"XDG_RUNTIME_DIR", runtime_.path()};
};

TEST_F(FileTest, OpenModes) {
  const std::string path = dir_.Join("f.bin");
  t_errorChain chain;
  {
    t_fileRead missing;
    EXPECT_FALSE(missing.Open(chain, T(path)));
    EXPECT_EQ(Entries(chain), (std::vector<std::u16string>{
                                  common_testing::SystemErrorEntry(platform::kErrorFileNotFound,
                                                                   u"The system cannot find the file specified."),
                                  U("打开文件失败：" + path)}));
  }
  {
    t_fileWrite existing_only;
    t_errorChain c;
    EXPECT_FALSE(existing_only.Open(c, T(path), kFileReadWrite));
  }
  {
    t_fileWrite w;
    t_errorChain c;
    EXPECT_FALSE(w.Open(c, T(path), 7));
    EXPECT_EQ(Entries(c), (std::vector<std::u16string>{u"文件模式不识别：7", U("打开文件失败：" + path)}));
  }
  struct Case {
    int mode;
    std::string before;
    std::string write;
    std::string after;
  } cases[] = {
      {kFileCreate, "old contents", "new", "new"},
      {kFileOpenAlways, "", "abc", "abc"},
      {kFileOpenAlways, "xyz123", "abc", "abc123"},
      {kFileAppend, "abc", "def", "abcdef"},
      {kFileReadWrite, "abcdef", "XY", "XYcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(FsPath(path));
    if (!c.before.empty()) WriteFile(path, c.before);
    t_errorChain e;
    t_fileWrite w;
    ASSERT_TRUE(w.Open(e, T(path), c.mode)) << testing::PrintToString(Entries(e));
    ASSERT_TRUE(w.Write(e, c.write.data(), uint32_t(c.write.size())));
    w.Close();
    EXPECT_EQ(ReadFile(path), c.after);
  }
  // A folder is not opened as a file.
  t_fileRead folder;
  t_errorChain e;
  EXPECT_FALSE(folder.Open(e, T(dir_.path())));
}

TEST_F(FileTest, ReadOnlyFileIsOpenedForWritingOnTheSecondAttempt) {
#ifndef _WIN32
  if (geteuid() == 0) GTEST_SKIP() << "root writes read-only files without being refused";
#endif
  const std::string path = dir_.Join("ro.bin");
  WriteFile(path, "old");
  MakeReadOnly(path);
  t_errorChain chain;
  t_fileWrite w;
  ASSERT_TRUE(w.Open(chain, T(path), kFileCreate)) << testing::PrintToString(Entries(chain));
  // Wine run by root keeps the read-only attribute apart from what it
  // enforces (measured with Wine 8.0: the write open is not refused, and the
  // attribute reads back set until the file's access list is set on Close).
  if (!testing_support::UnderWine()) {
    EXPECT_FALSE(IsReadOnly(path));
  }
  ASSERT_TRUE(w.Write(chain, "new", 3));
  w.Close();
  EXPECT_EQ(ReadFile(path), "new");
}

TEST_F(FileTest, ReadAndSeekBounds) {
  const std::string path = dir_.Join("r.bin");
  WriteFile(path, "0123456789");
  t_errorChain chain;
  t_fileRead r;
  ASSERT_TRUE(r.Open(chain, T(path)));
  EXPECT_EQ(r.Size(), 10u);
  char buf[16] = {};
  ASSERT_TRUE(r.Read(chain, buf, 6));
  EXPECT_EQ(std::string(buf, 6), "012345");
  EXPECT_EQ(r.Position(), 6u);
  EXPECT_FALSE(r.Read(chain, buf, 10));  // 4 remain
  EXPECT_EQ(Entries(chain), std::vector<std::u16string>{U("数据不足[预期读取10字节，实际读取4字节]：" + path)});

  t_errorChain c2;
  EXPECT_TRUE(r.Read(c2, buf, 0));
  EXPECT_FALSE(r.Read(c2, buf, 1));  // at the end
  EXPECT_TRUE(r.Seek(c2, 10));       // exactly the size
  EXPECT_FALSE(r.Seek(c2, 11));
  EXPECT_EQ(Entries(c2), (std::vector<std::u16string>{U("读文件错误[文件已经结束]：" + path),
                                                      U("Seek失败[超过文件尾]：" + path)}));
  ASSERT_TRUE(r.Seek(c2, 2));
  ASSERT_TRUE(r.Read(c2, buf, 3));
  EXPECT_EQ(std::string(buf, 3), "234");
}

TEST_F(FileTest, TwoProcessesTakeTurnsOnOnePath) {
  const std::string path = dir_.Join("shared.txt"), ready = dir_.Join("ready");
  const std::string writer =
      PathJoin(testing_support::TestProgramDir(), std::string("file_writer") + testing_support::kExeSuffix);
  auto child = std::async(std::launch::async, [&] { return testing_support::RunProgram({writer, path, ready}); });
  // Until the writer holds the file open (or has ended without doing so).
  while (!testing_support::FileExists(ready) &&
         child.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  ASSERT_TRUE(testing_support::FileExists(ready)) << child.get().err;
  // The reader must wait until the file is closed, however slow the writer is.
  t_errorChain chain;
  t_fileRead r;
  ASSERT_TRUE(r.Open(chain, T(path))) << testing::PrintToString(Entries(chain));
  EXPECT_EQ(r.Size(), 8u);
  r.Close();
  const testing_support::RunResult result = child.get();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(FileTest, BufferGrowthAndBounds) {
  t_fileBufWrite buf;
  EXPECT_EQ(buf.Capacity(), 65536u);
  t_errorChain chain;
  std::string data = testing_support::RandomBytes(100 * 1024, 1);
  ASSERT_TRUE(buf.Write(chain, data.data(), uint32_t(data.size())));
  EXPECT_EQ(buf.Capacity(), 128u * 1024);
  EXPECT_EQ(buf.Size(), data.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.Data()), buf.Size()), data);

  t_fileBufWrite reader;
  ASSERT_TRUE(reader.Write(chain, "abcdef", 6));
  char out[8];
  EXPECT_FALSE(reader.Read(chain, out, 1));  // the position is at the end
  EXPECT_EQ(Entries(chain), std::vector<std::u16string>{u"读文件越界: 7字节"});

  // The limit is checked before any data is touched.
  t_errorChain big;
  t_fileBufWrite huge;
  EXPECT_FALSE(huge.Write(big, data.data(), 629145600u));
  EXPECT_EQ(Entries(big), (std::vector<std::u16string>{u"写文件失败：数据量太大: 629145600字节", u"写文件失败"}));
  EXPECT_EQ(huge.Size(), 0u);
}

TEST_F(FileTest, SaveToReplacesTheTargetThroughTheBackupSibling) {
  const std::string target = dir_.Join("data.bin");
  WriteFile(target, "old");
  MakeReadOnly(target);  // read-only targets are replaced too
  t_fileBufWrite buf;
  t_errorChain chain;
  ASSERT_TRUE(buf.Write(chain, "new contents", 12));
  ASSERT_TRUE(buf.SaveTo(chain, T(target))) << testing::PrintToString(Entries(chain));
  EXPECT_EQ(ReadFile(target), "new contents");
  EXPECT_FALSE(IsReadOnly(target));
  EXPECT_EQ(testing_support::NamesEndingWith(dir_.path(), ".tvbak"), std::vector<std::string>{});
  EXPECT_EQ(buf.Size(), 0u);
  EXPECT_EQ(buf.Capacity(), 0u);

  // An emptied writer is usable again.
  ASSERT_TRUE(buf.Write(chain, "again", 5));
  ASSERT_TRUE(buf.SaveTo(chain, T(target)));
  EXPECT_EQ(ReadFile(target), "again");
}

TEST_F(FileTest, FailedSaveLeavesTheTargetUntouched) {
  // The saved file cannot be moved over the target: on Windows another
  // program holds the target open without sharing, on POSIX it is a folder
  // that is not empty.
  const std::string target = dir_.Join("keep.bin");
#ifdef _WIN32
  WriteFile(target, "precious");
  HANDLE holder = CreateFileW(platform::Utf16ToWide(platform::Utf8ToUtf16(target)).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const std::string kept = target;
#else
  ASSERT_TRUE(std::filesystem::create_directory(FsPath(target)));
  const std::string kept = PathJoin(target, "inside");
  WriteFile(kept, "precious");
#endif
  t_fileBufWrite buf;
  t_errorChain chain;
  ASSERT_TRUE(buf.Write(chain, "replacement", 11));
  EXPECT_FALSE(buf.SaveTo(chain, T(target)));
#ifdef _WIN32
  CloseHandle(holder);
#endif
  ASSERT_FALSE(Entries(chain).empty());
  EXPECT_EQ(Entries(chain).back(), u"写文件失败");
  EXPECT_EQ(ReadFile(kept), "precious");
}

// Links another program planted where a save writes: at the name the save
// once used for its data ("name.tvbak"), and at the target itself. Neither
// file they point to is written, and the target ends as a file of its own.
TEST_F(FileTest, SaveWritesThroughNoPlantedLink) {
#ifdef _WIN32
  if (!testing_support::UnderWine()) GTEST_SKIP() << "Windows lets only privileged users make symbolic links";
#endif
  struct Case {
    const char* name;
    const char* link;  // appended to the target's path
  } cases[] = {{"the backup sibling's old name", ".tvbak"}, {"the target", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.Join(std::string("case ") + std::to_string(&c - cases));
    const std::string elsewhere = dir_.Join(std::string("elsewhere ") + std::to_string(&c - cases));
    std::filesystem::create_directories(FsPath(folder));
    std::filesystem::create_directories(FsPath(elsewhere));
    const std::string victim = PathJoin(elsewhere, "victim");
    WriteFile(victim, "not yours");
    const std::string target = PathJoin(folder, "setup_old.exe");
    testing_support::MakeSymlink(victim, target + c.link);
    t_fileBufWrite buf;
    t_errorChain chain;
    ASSERT_TRUE(buf.Write(chain, "saved", 5));
    ASSERT_TRUE(buf.SaveTo(chain, T(target))) << testing::PrintToString(Entries(chain));
    EXPECT_EQ(ReadFile(victim), "not yours");
    EXPECT_EQ(std::filesystem::symlink_status(FsPath(target)).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(ReadFile(target), "saved");
  }
}

#ifndef _WIN32
// A full disk is a child process's file size limit, which POSIX alone has.
TEST_F(FileTest, SaveOnAFullDiskLeavesTheTargetUntouched) {
  const std::string target = dir_.Join("keep.bin");
  WriteFile(target, "precious");
  // The disk fills up while the data is written: a child process whose file
  // size limit is smaller than the data.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    t_fileBufWrite big;
    t_errorChain c;
    std::string data(100000, 'x');
    big.Write(c, data.data(), uint32_t(data.size()));
    bool saved = big.SaveTo(c, T(target));
    std::vector<std::u16string> e = Entries(c);
    _exit(!saved && !e.empty() && e.back() == u"写文件失败 - 数据" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(target), "precious");
}
#endif

TEST_F(FileTest, TextWriterMakesLineBreaksCrLf) {
  const std::string path = dir_.Join("t.txt");
  t_fileTextWrite text(4);  // a small block so that every growth rule runs
  text.Append(u"a\nb\rc\r\nd\n\re\r\rf").Append(nullptr).Append(u"\u4e2d");
  const std::u16string expected = u"a\r\nb\r\nc\r\nd\r\ne\r\n\r\nf\u4e2d";
  ASSERT_EQ(text.Length(), expected.size() * 2);
  EXPECT_EQ(std::u16string(text.Text(), text.Length() / 2), expected);
  t_errorChain chain;
  ASSERT_TRUE(text.Save(chain, T(path)));
  std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 2 + expected.size() * 2);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes.substr(2, 6), std::string("a\0\r\0\n\0", 6));
  EXPECT_EQ(text.Length(), 0u);

  // A failed save keeps the text.
  t_fileTextWrite kept(64);
  kept.Append(u"x");
  EXPECT_FALSE(kept.Save(chain, T(Below(dir_.path(), {"no", "such", "folder", "t.txt"}))));
  EXPECT_EQ(kept.Length(), 2u);
}

TEST_F(FileTest, MakeDirectoryCreatesParentsFirst) {
  t_errorChain chain;
  const std::string deep = Below(dir_.path(), {"x", "y", "z"});
  ASSERT_TRUE(t_path::MakeDirectory(chain, T(deep)));
  EXPECT_TRUE(std::filesystem::is_directory(FsPath(deep)));
  EXPECT_TRUE(t_path::MakeDirectory(chain, T(deep)));  // exists already
  EXPECT_TRUE(chain.Empty());

  WriteFile(dir_.Join("file"), "x");
  EXPECT_FALSE(t_path::MakeDirectory(chain, T(Below(dir_.path(), {"file", "sub"}))));
  std::vector<std::u16string> entries = Entries(chain);
  ASSERT_EQ(entries.size(), 2u);
  // The parent is made first, and it is the one that fails.
  EXPECT_EQ(entries[1], U("创建目录失败：\r\n    \u3000 " + dir_.Join("file")));
}

TEST_F(FileTest, DeleteFile) {
  t_errorChain chain;
  EXPECT_TRUE(t_path::DeleteFile(chain, T(dir_.Join("missing"))));
  WriteFile(dir_.Join("ro"), "x");
  MakeReadOnly(dir_.Join("ro"));
  EXPECT_TRUE(t_path::DeleteFile(chain, T(dir_.Join("ro"))));
  EXPECT_FALSE(testing_support::FileExists(dir_.Join("ro")));
  EXPECT_TRUE(t_path::DeleteFile(chain, T(dir_.path())));  // a folder is no file
  EXPECT_TRUE(chain.Empty());
  t_path::DeleteFileQuiet(T(dir_.Join("missing")));
}

#ifndef _WIN32
// A folder without write permission is a POSIX subject; on Windows a file
// open without delete sharing stays (t_file_win_test.cc).
TEST_F(FileTest, DeleteFileInAReadOnlyFolderFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root deletes from read-only folders";
  t_errorChain chain;
  ASSERT_EQ(mkdir(dir_.Join("locked").c_str(), 0700), 0);
  WriteFile(dir_.Join("locked/f"), "x");
  ASSERT_EQ(chmod(dir_.Join("locked").c_str(), 0500), 0);
  EXPECT_FALSE(t_path::DeleteFile(chain, T(dir_.Join("locked/f"))));
  EXPECT_EQ(Entries(chain).back(), U("删除文件失败：\r\n    \u3000 " + dir_.Join("locked/f")));
}
#endif

TEST_F(FileTest, MoveFile) {
  t_errorChain chain;
  WriteFile(dir_.Join("a"), "A");
  WriteFile(dir_.Join("b"), "B");
  ASSERT_TRUE(t_path::MoveFile(chain, T(dir_.Join("a")), T(dir_.Join("b"))));
  EXPECT_EQ(ReadFile(dir_.Join("b")), "A");
  EXPECT_FALSE(testing_support::FileExists(dir_.Join("a")));
  ASSERT_TRUE(t_path::MoveFile(chain, T(dir_.Join("b")), T(Below(dir_.path(), {"new", "folder", "c"}))));
  EXPECT_EQ(ReadFile(Below(dir_.path(), {"new", "folder", "c"})), "A");

  EXPECT_FALSE(t_path::MoveFile(chain, T(dir_.Join("gone")), T(dir_.Join("d"))));
  EXPECT_EQ(Entries(chain).back(),
            U("移动文件失败：\r\n    从 " + dir_.Join("gone") + "\r\n    到 " + dir_.Join("d")));
}

#ifndef _WIN32
// A second file system to move from is /dev/shm on Linux.
TEST_F(FileTest, MoveFileAcrossFileSystemsCopies) {
  struct stat shm, tmp;
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system to move from";
  }
  std::string source = "/dev/shm/setupmender-move-" + std::to_string(getpid());
  WriteFile(source, "across");
  ASSERT_EQ(chmod(source.c_str(), 0640), 0);
  t_errorChain chain;
  ASSERT_TRUE(t_path::MoveFile(chain, T(source), T(dir_.Join("moved")))) << testing::PrintToString(Entries(chain));
  EXPECT_EQ(ReadFile(dir_.Join("moved")), "across");
  EXPECT_EQ(ModeOf(dir_.Join("moved")) & 0777, 0640u);
  EXPECT_FALSE(testing_support::FileExists(source));
}
#endif

}  // namespace
