// Kernel mutexes across processes: a holder that ends without releasing.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/t_mutex.h"
#include "common/tests/system_error_entry.h"
#include "platform/text.h"
#include "tests/support/error_chain.h"

namespace {

// mutex_holder.exe, built beside this test program.
std::wstring HolderPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"mutex_holder.exe";
}

// Runs the holder on `name` and waits for it to end; its exit code.
DWORD RunHolder(const std::string& name) {
  std::wstring command = L"\"" + HolderPath() + L"\" " + std::wstring(platform::AsWide(platform::Utf8ToUtf16(name)));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return DWORD(-1);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = DWORD(-1);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

TEST(TMutexWinTest, MutexOfAHolderThatEndedIsAcquired) {
  const std::string name = "setupmender-abandoned-" + std::to_string(GetCurrentProcessId());
  t_errorChain chain;
  t_mutex mutex;
  // Created first, so the object outlives the holder.
  ASSERT_TRUE(mutex.Create(chain, platform::Utf8ToUtf16(name).c_str()));
  EXPECT_EQ(std::u16string(mutex.Name()), u"Local\\" + platform::Utf8ToUtf16(name));
  ASSERT_EQ(RunHolder(name), 0u);
  // The kernel reports the mutex abandoned; it is ours all the same.
  EXPECT_TRUE(mutex.Lock(chain));
  EXPECT_TRUE(chain.Empty());
  // And held: another handle cannot take it meanwhile.
  HANDLE other = OpenMutexW(SYNCHRONIZE, FALSE, platform::AsWide(mutex.Name()));
  ASSERT_NE(other, nullptr);
  DWORD from_other = WAIT_FAILED;
  std::thread([&] {
    from_other = WaitForSingleObject(other, 0);
    if (from_other == WAIT_OBJECT_0 || from_other == WAIT_ABANDONED) ReleaseMutex(other);
  }).join();
  CloseHandle(other);
  EXPECT_EQ(from_other, DWORD{WAIT_TIMEOUT});
  mutex.Unlock();
}

TEST(TMutexWinTest, NameHeldByAnotherKindOfObjectFailsTheCreation) {
  const std::u16string name = u"setupmender-taken-" + platform::Utf8ToUtf16(std::to_string(GetCurrentProcessId()));
  const std::u16string object = u"Local\\" + name;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, platform::AsWide(object.c_str()));
  ASSERT_NE(event, nullptr);
  t_errorChain chain;
  t_mutex m;
  const bool created = m.Create(chain, name.c_str());
  const DWORD last_error = GetLastError();  // reset after it was read
  CloseHandle(event);
  EXPECT_FALSE(created);
  EXPECT_EQ(last_error, 0u);
  EXPECT_FALSE(m.IsCreated());
  EXPECT_EQ(testing_support::Entries(chain),
            (std::vector<std::u16string>{common_testing::SystemErrorEntry(ERROR_INVALID_HANDLE, nullptr),
                                         u"互斥量创建失败：" + object}));
  EXPECT_FALSE(m.Lock(chain));
}

TEST(TMutexWinTest, CriticalSectionIsRecursiveForItsThread) {
  t_errorChain chain;
  t_criticalSection section;
  EXPECT_FALSE(section.Lock(chain));
  ASSERT_TRUE(section.Create(chain, u"cs"));
  EXPECT_EQ(std::u16string(section.Name()), u"Local\\cs");
  ASSERT_TRUE(section.Lock(chain));
  ASSERT_TRUE(section.Lock(chain));
  section.Unlock();
  section.Unlock();
  EXPECT_EQ(chain.First()->text.Text(), std::u16string(u"t_mutex::Lock 未初始化"));
}

}  // namespace
