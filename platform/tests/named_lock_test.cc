/*
 * Checks locks that are shared by name between threads and processes and backed by files in a
 * private folder. The fixture points XDG_RUNTIME_DIR at a temporary folder, which keeps the lock
 * files of a test apart from real ones. Ownership belongs to a thread, not to a handle, and is
 * counted. The process tests fork a child that takes the lock first, and a byte through a pipe
 * tells the parent when it is held.
 */
#include "platform/named_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win_error.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using testing_support::TempDir;

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

  std::unique_ptr<NamedLock> OpenLock(std::u16string_view name) {
    std::unique_ptr<NamedLock> lock;
    EXPECT_EQ(NamedLock::Open(name, &lock), kErrorSuccess);
    return lock;
  }

  // Built before SetUp and destroyed after TearDown, so the folder exists for as long as the
  // variable names it.
  TempDir runtime_;
};

TEST(LockFileNameTest, NamesCannotLeaveTheLockFolder) {
  EXPECT_EQ(LockFileName(u"Local\\mutex_file_0x007B001F"), "Local%5Cmutex_file_0x007B001F.lock");
  EXPECT_EQ(LockFileName(u"../../etc/passwd"), "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.lock");
  EXPECT_EQ(LockFileName(u"\u4e2d"), "%E4%B8%AD.lock");
  EXPECT_NE(LockFileName(u"Local\\abc"), LockFileName(u"Local\\ABC"));  // names are case-sensitive
  // Two names of 300 characters that differ only in the last: simply cutting them to fit would
  // give both the same file, and so one lock for two names.
  std::u16string a(300, u'a'), b = a;
  b.back() = u'b';
  EXPECT_LE(LockFileName(a).size(), 200u);
  EXPECT_NE(LockFileName(a), LockFileName(b));
}

TEST_F(NamedLockTest, LockFolderIsPrivate) {
  std::string dir;
  ASSERT_EQ(LockDirectory(&dir), kErrorSuccess);
  EXPECT_EQ(dir, runtime_.Join("setupmender-locks"));
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto lock = OpenLock(u"Local\\abc");
  EXPECT_TRUE(testing_support::FileExists(dir + "/Local%5Cabc.lock"));

  // A folder others may enter, or a link planted in its place, is refused.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::unique_ptr<NamedLock> refused;
  EXPECT_EQ(NamedLock::Open(u"Local\\abc", &refused), kErrorAccessDenied);
  TempDir other;
  setenv("XDG_RUNTIME_DIR", other.path().c_str(), 1);
  ASSERT_EQ(symlink(dir.c_str(), other.Join("setupmender-locks").c_str()), 0);
  // The linked folder is private again, so only the link itself can be the reason for the refusal.
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(NamedLock::Open(u"Local\\abc", &refused), kErrorAccessDenied);
}

TEST_F(NamedLockTest, RecursiveForTheOwningThreadOnly) {
  auto lock = OpenLock(u"Local\\recursive");
  auto same = OpenLock(u"Local\\recursive");  // a second handle on the same lock
  bool abandoned = true;
  ASSERT_EQ(lock->Acquire(&abandoned), kErrorSuccess);
  EXPECT_FALSE(abandoned);
  ASSERT_EQ(same->Acquire(&abandoned), kErrorSuccess);

  // The flag can turn true only after both releases. The sleeps give the other thread time to
  // reach Acquire, and to get through if the lock were freed too early; a slow machine weakens the
  // check but cannot fail it.
  std::atomic<bool> other_has_it{false};
  std::thread other([&] {
    bool a;
    auto mine = OpenLock(u"Local\\recursive");
    EXPECT_EQ(mine->Release(), kErrorNotOwner);
    ASSERT_EQ(mine->Acquire(&a), kErrorSuccess);
    other_has_it = true;
    EXPECT_EQ(mine->Release(), kErrorSuccess);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lock->Release(), kErrorSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_has_it);  // still held once
  EXPECT_EQ(same->Release(), kErrorSuccess);
  other.join();
  EXPECT_TRUE(other_has_it);
  EXPECT_EQ(lock->Release(), kErrorNotOwner);
}

TEST_F(NamedLockTest, TwoProcessesTakeTurns) {
  TempDir work;
  const std::string log = work.Join("log");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it runs neither the destructors of objects copied by fork,
  // such as the temporary folders, nor the rest of the tests.
  if (pid == 0) {
    std::unique_ptr<NamedLock> lock;
    bool a;
    if (NamedLock::Open(u"Local\\turns", &lock) != kErrorSuccess || lock->Acquire(&a) != kErrorSuccess) _exit(1);
    testing_support::WriteFile(log, "child in;");
    // Sent only once the lock is held, so the parent cannot take it first.
    [[maybe_unused]] ssize_t w = write(ready[1], "x", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testing_support::WriteFile(log, "child in;child out;");
    _exit(lock->Release() == kErrorSuccess ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto lock = OpenLock(u"Local\\turns");
  bool abandoned = true;
  ASSERT_EQ(lock->Acquire(&abandoned), kErrorSuccess);
  EXPECT_FALSE(abandoned);
  // Both parts are there only if Acquire waited through the child's 200 ms; an early return would
  // find just the first.
  EXPECT_EQ(testing_support::ReadFile(log), "child in;child out;");
  EXPECT_EQ(lock->Release(), kErrorSuccess);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(NamedLockTest, AHolderKilledWhileHoldingLeavesTheLockAbandoned) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<NamedLock> lock;
    bool a;
    if (NamedLock::Open(u"Local\\killed", &lock) != kErrorSuccess || lock->Acquire(&a) != kErrorSuccess) _exit(1);
    [[maybe_unused]] ssize_t w = write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  // Once the child is reaped the kernel has closed its descriptors, so Acquire meets a lock whose
  // holder is surely gone.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto lock = OpenLock(u"Local\\killed");
  // Starts as the opposite of the expected value, so the check proves that Acquire wrote it.
  bool abandoned = false;
  ASSERT_EQ(lock->Acquire(&abandoned), kErrorSuccess);
  EXPECT_TRUE(abandoned);
  ASSERT_EQ(lock->Release(), kErrorSuccess);
  ASSERT_EQ(lock->Acquire(&abandoned), kErrorSuccess);
  EXPECT_FALSE(abandoned);  // released properly this time
  EXPECT_EQ(lock->Release(), kErrorSuccess);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(NamedLockTest, UnnamedLockIsPrivateToTheProcess) {
  auto lock = OpenLock(u"");
  bool abandoned;
  ASSERT_EQ(lock->Acquire(&abandoned), kErrorSuccess);
  EXPECT_EQ(lock->Release(), kErrorSuccess);
  EXPECT_EQ(lock->Release(), kErrorNotOwner);
}

}  // namespace
}  // namespace platform
