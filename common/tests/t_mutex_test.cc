/*
 * Checks how lock names are formed and how named mutexes and critical sections are created,
 * locked, released and reported as failed. The name tests call static functions and need no lock
 * object, while the fixture's tests create real named mutexes. An object must be created before
 * Lock succeeds, and each Lock is paired with an Unlock on the same thread. Failures go into the
 * t_errorChain passed to the call, whose entries the tests compare. Because a thread may lock
 * again what it already holds, exclusion is shown with other threads.
 */
#include "common/t_mutex.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_chain.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Entries;
using testing_support::ScopedEnv;
using testing_support::TempDir;

class MutexTest : public ::testing::Test {
 protected:
  // Must stay declared before locks_, whose initializer reads its path. Destruction runs in
  // reverse, so locks_ ends while the folder still exists.
  TempDir runtime_;
  // The lock files of the POSIX named-lock stand-in stay in a folder of the
  // test's own; Windows has kernel mutexes and ignores the variable.
  ScopedEnv locks_{"XDG_RUNTIME_DIR", runtime_.path()};
};

// Leading "Local\" prefixes collapse into one, and a name without the prefix gains it. The
// comparison is case-sensitive, so "local\abc" counts as a name without it. Null gives a fixed
// fallback name.
TEST(MutexNameTest, ObjectNames) {
  struct Case {
    const char16_t* name;
    const char16_t* object;
  } cases[] = {
      {nullptr, u"Local\\Mutex_NoName"},
      {u"Local\\tvim_dicexmutex", u"Local\\tvim_dicexmutex"},
      {u"abc", u"Local\\abc"},
      {u"Local\\Local\\abc", u"Local\\abc"},
      {u"local\\abc", u"Local\\local\\abc"},
  };
  for (const Case& c : cases) {
    char16_t out[t_mutex::kNameSize];
    t_mutex::ObjectName(c.name, out);
    EXPECT_EQ(std::u16string(out), c.object);
  }
  // With the prefix this would be 406 characters. The result is cut to fill the buffer, with the
  // last place kept for the terminating null.
  std::u16string long_name(400, u'x');
  char16_t out[t_mutex::kNameSize];
  t_mutex::ObjectName(long_name.c_str(), out);
  EXPECT_EQ(std::u16string(out).size(), size_t(t_mutex::kNameSize - 1));
}

TEST(MutexNameTest, PathKeyFoldsAsciiCase) {
  // The key is written out because processes meet on a lock only through its name: if the key
  // changed, programs with the old and the new one would no longer exclude each other.
  EXPECT_EQ(t_path::t_mutex::PathKey(t_str(u"c:\\a")), 0x007B001Fu);
  EXPECT_EQ(std::u16string(t_path::t_mutex::NameForPath(t_str(u"c:\\a")).Text()), u"Local\\mutex_file_0x007B001F");
  EXPECT_EQ(std::u16string(t_path::t_mutex::NameForPath(t_str(u"C:\\A")).Text()), u"Local\\mutex_file_0x007B001F");
  EXPECT_NE(t_path::t_mutex::PathKey(t_str(u"/tmp/a")), t_path::t_mutex::PathKey(t_str(u"/tmp/b")));
}

TEST_F(MutexTest, CreateLockAndUnlock) {
  t_errorChain chain;
  t_mutex m;
  EXPECT_FALSE(m.IsCreated());
  EXPECT_FALSE(m.Lock(chain));
  EXPECT_EQ(Entries(chain), std::vector<std::u16string>{u"t_mutex::Lock 未初始化"});
  // Acquire and Lock differ here: without a mutex Lock fails with an entry, while Acquire
  // succeeds.
  EXPECT_TRUE(m.Acquire(chain));  // nothing to wait for without a mutex

  ASSERT_TRUE(m.Create(chain, u"abc"));
  EXPECT_EQ(std::u16string(m.Name()), u"Local\\abc");
  // The second name is ignored although the call reports success; only Close makes the object free
  // for another.
  EXPECT_TRUE(m.Create(chain, u"other"));  // an open object stays as it is
  EXPECT_EQ(std::u16string(m.Name()), u"Local\\abc");
  ASSERT_TRUE(m.Lock(chain));
  ASSERT_TRUE(m.Lock(chain));  // recursive for this thread
  m.Unlock();
  m.Unlock();
  m.Close();
  EXPECT_FALSE(m.IsCreated());

  t_mutex unnamed;
  ASSERT_TRUE(unnamed.Create(chain, nullptr));
  EXPECT_EQ(std::u16string(unnamed.Name()), u"Local\\Mutex_NoName");
  EXPECT_TRUE(unnamed.Lock(chain));
  unnamed.Unlock();
}

TEST_F(MutexTest, LockerReleasesOnScopeExit) {
  t_errorChain chain;
  t_mutex m;
  ASSERT_TRUE(m.Create(chain, u"Local\\locker"));
  {
    t_mutex::t_locker locker;
    ASSERT_TRUE(m.Lock(chain));
    // The locker does not lock by itself. It is handed a mutex that is already locked and releases
    // it when the scope ends.
    locker.Hold(&m);
    EXPECT_EQ(locker.Held(), &m);
  }
  // Another thread has to try, since this one could lock again even if the locker had kept the
  // mutex.
  auto other = std::async(std::launch::async, [] {
    t_errorChain c;
    t_mutex mine;
    if (!mine.Create(c, u"Local\\locker") || !mine.Lock(c)) return false;
    mine.Unlock();
    return true;
  });
  if (other.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the locker kept the mutex";
    // Only the owning thread can release the mutex. Without this, other.get() below would wait
    // forever after the failure.
    m.Unlock();
  }
  EXPECT_TRUE(other.get());
}

TEST_F(MutexTest, PathMutexIsMadeFromThePathOnly) {
  t_errorChain chain;
  t_path::t_mutex m;
  // A plain name is refused and leaves the object uncreated, so CreateForPath can still be used on
  // it afterwards.
  EXPECT_FALSE(m.Create(chain, u"abc"));
  EXPECT_EQ(Entries(chain), std::vector<std::u16string>{u"创建文件对象锁失败：不支持"});
  EXPECT_FALSE(m.IsCreated());
  ASSERT_TRUE(m.CreateForPath(chain, t_str(u"c:\\a")));
  EXPECT_EQ(std::u16string(m.Name()), u"Local\\mutex_file_0x007B001F");
}

#ifndef _WIN32
// The stand-in's lock folder is a POSIX subject; on Windows a name held by
// another kind of object makes the creation fail (t_mutex_win_test.cc).
TEST_F(MutexTest, MutexCreationFailureIsReported) {
  // The lock folder cannot be made inside a file.
  testing_support::WriteFile(runtime_.Join("file"), "x");
  // Replaces the fixture's folder with a plain file for this test, so that making anything below
  // it fails.
  ScopedEnv blocked("XDG_RUNTIME_DIR", runtime_.Join("file"));
  t_errorChain chain;
  t_mutex m;
  EXPECT_FALSE(m.Create(chain, u"abc"));
  EXPECT_FALSE(m.IsCreated());
  std::vector<std::u16string> entries = Entries(chain);
  ASSERT_EQ(entries.size(), 2u);
  // rfind with position 0 tests for a prefix; the rest of the system's message is left open.
  EXPECT_EQ(entries[0].rfind(u"系统错误", 0), 0u);
  EXPECT_EQ(entries[1], u"互斥量创建失败：Local\\abc");
  EXPECT_FALSE(m.Lock(chain));
}
#endif

TEST(CriticalSectionTest, CreateLockAndAutoInit) {
  t_errorChain chain;
  t_criticalSection cs;
  EXPECT_FALSE(cs.Lock(chain));
  ASSERT_TRUE(cs.Create(chain, u"section"));
  EXPECT_EQ(std::u16string(cs.Name()), u"Local\\section");
  EXPECT_TRUE(cs.Lock(chain));
  EXPECT_TRUE(cs.Lock(chain));
  cs.Unlock();
  cs.Unlock();
  cs.Close();
  EXPECT_FALSE(cs.IsCreated());

  // The constructor does the creating, so Lock works without a call to Create.
  t_csAutoInit automatic(u"auto");
  EXPECT_TRUE(automatic.IsCreated());
  EXPECT_TRUE(automatic.Lock(chain));
  automatic.Unlock();

  EXPECT_TRUE(g_checkSignLock.IsCreated());
  EXPECT_EQ(std::u16string(g_checkSignLock.Name()), u"Local\\checksign");
}

TEST(CriticalSectionTest, KeepsOtherThreadsOut) {
  t_csAutoInit cs(u"threads");
  int counter = 0;
  auto work = [&] {
    // Each thread has its own chain, so the counter and the lock are all they share.
    t_errorChain chain;
    for (int i = 0; i < 10000; ++i) {
      cs.Lock(chain);
      ++counter;
      cs.Unlock();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // Two threads add 10000 each. The plain ++ is not atomic, so a lock that let both in could lose
  // updates and end below 20000.
  EXPECT_EQ(counter, 20000);
}

}  // namespace
