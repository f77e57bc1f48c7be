#ifdef _WIN32
#include <windows.h>
#endif
#ifndef _WIN32
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/t_mutex.h"
#include "platform/registry_store.h"
#include "platform/text.h"
#include "report/patch_events.h"
#include "report/report_queue.h"
#include "report/report_store.h"
#include "tests/support/test_support.h"

namespace {

using platform::RegistryHive;
namespace registry = platform::registry;

constexpr char16_t kQueue[] = u"Software\\TorvaInput.store.user\\imereportrealtime";
constexpr char16_t kDatas[] = u"Software\\TorvaInput.store.user\\imereportrealtime\\datas";
constexpr char16_t kPatchUpgrade[] = u"Software\\TorvaInput.store.user\\patchupgrade";

constexpr char16_t kStore[] = u"Software\\TorvaInput.store.user";

#ifdef _WIN32
// The tests work on the current user's registry (the Wine prefix's, which
// the test programs writing product keys take turns on): the store key is
// removed before and after each test.
class ScopedStore {
 public:
  ScopedStore() { registry::DeleteTree(RegistryHive::kCurrentUser, kStore); }
  ~ScopedStore() { registry::DeleteTree(RegistryHive::kCurrentUser, kStore); }
};
#else
// Every test works on a registry store of its own.
class ScopedStore {
 public:
  ScopedStore() { setenv("SETUPMENDER_REGISTRY_DIR", dir_.path().c_str(), 1); }
  ~ScopedStore() { unsetenv("SETUPMENDER_REGISTRY_DIR"); }

 private:
  testing_support::TempDir dir_;
};
#endif

class ReportStoreTest : public ::testing::Test {
 protected:
  // The value's bytes, or "<absent>".
  static std::string Value(const char16_t* key, const char16_t* name, uint32_t* type = nullptr) {
    platform::RegistryValue value;
    if (registry::QueryValue(RegistryHive::kCurrentUser, key, name, &value) != 0) return "<absent>";
    if (type) *type = value.type;
    return value.data;
  }
  static std::string Dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
  static std::vector<platform::RegistryValue> Records() {
    std::vector<platform::RegistryValue> values;
    registry::EnumValues(RegistryHive::kCurrentUser, kDatas, &values);
    return values;
  }
  // A stored record against its expected text up to the time member.
  static void ExpectRecord(const std::string& stored, const std::string& before_time) {
    ASSERT_EQ(stored.compare(0, before_time.size(), before_time), 0) << stored;
    const std::string time = stored.substr(before_time.size(), stored.size() - before_time.size() - 2);
    EXPECT_NEAR(double(std::stoll(time)), double(std::time(nullptr)), 60.0);
    EXPECT_EQ(stored, before_time + time + "}\n");
  }

  ScopedStore store_;
};

TEST_F(ReportStoreTest, StoreHelpers) {
  EXPECT_EQ(platform::Utf16ToUtf8(StoreKeyPath(u"patchupgrade").Text()),
            "Software\\TorvaInput.store.user\\patchupgrade");
  const t_str key = StoreKeyPath(u"imereportrealtime");

  uint32_t value = 77;
  EXPECT_FALSE(GetStoreDword(key, u"cur_id", &value));
  EXPECT_EQ(value, 77u);
  // Reading creates the key.
  EXPECT_EQ(registry::KeyExists(RegistryHive::kCurrentUser, kQueue), 0u);

  ASSERT_TRUE(SetStoreDword(key, u"cur_id", 0xFFFFFFFE));
  uint32_t type = 0;
  EXPECT_EQ(Value(kQueue, u"cur_id", &type), Dword(0xFFFFFFFE));
  EXPECT_EQ(type, uint32_t(platform::kRegDword));
  EXPECT_TRUE(GetStoreDword(key, u"CUR_ID", &value));
  EXPECT_EQ(value, 0xFFFFFFFEu);

  // Four bytes of another type, or a DWORD of another length, do not count.
  ASSERT_TRUE(SetStoreBinary(key, u"bin", "\1\0\0\0", 4));
  EXPECT_EQ(Value(kQueue, u"bin", &type), std::string("\1\0\0\0", 4));
  EXPECT_EQ(type, uint32_t(platform::kRegBinary));
  value = 5;
  EXPECT_FALSE(GetStoreDword(key, u"bin", &value));
  ASSERT_EQ(registry::SetValue(RegistryHive::kCurrentUser, kQueue, u"short", platform::kRegDword,
                               std::string("\1\0", 2)),
            0u);
  EXPECT_FALSE(GetStoreDword(key, u"short", &value));
  EXPECT_EQ(value, 5u);

  // The empty path is the hive's root.
  ASSERT_TRUE(SetStoreDword(t_str(), u"at_root", 3));
  EXPECT_EQ(Value(u"", u"at_root"), Dword(3));
}

TEST_F(ReportStoreTest, FirstRecordCreatesTheQueue) {
  const std::string record = "{\"event\":\"x\",\"keys\":{},\"time\":1}\n";
  ASSERT_TRUE(PushReportRecord(record));
  uint32_t type = 0;
  EXPECT_EQ(Value(kDatas, u"1", &type), record);
  EXPECT_EQ(type, uint32_t(platform::kRegBinary));
  EXPECT_EQ(Value(kQueue, u"cur_id"), Dword(1));
  EXPECT_EQ(Value(kQueue, u"pack_drop_count"), "<absent>");
  ASSERT_TRUE(PushReportRecord("second"));
  EXPECT_EQ(Value(kDatas, u"2"), "second");
  EXPECT_EQ(Value(kQueue, u"cur_id"), Dword(2));
}

TEST_F(ReportStoreTest, FullQueueCountsDroppedRecords) {
  ASSERT_TRUE(SetStoreDword(StoreKeyPath(u"imereportrealtime"), u"cur_id", 3599));
  EXPECT_TRUE(PushReportRecord("last"));
  EXPECT_EQ(Value(kDatas, u"3600"), "last");
  EXPECT_EQ(Value(kQueue, u"cur_id"), Dword(3600));

  EXPECT_FALSE(PushReportRecord("dropped"));
  EXPECT_EQ(Value(kQueue, u"pack_drop_count"), Dword(1));
  EXPECT_FALSE(PushReportRecord("dropped too"));
  EXPECT_EQ(Value(kQueue, u"pack_drop_count"), Dword(2));
  EXPECT_EQ(Value(kQueue, u"cur_id"), Dword(3600));
  EXPECT_EQ(Records().size(), 1u);

  // Compared unsigned: a number beyond the capacity is full, not negative.
  ASSERT_TRUE(SetStoreDword(StoreKeyPath(u"imereportrealtime"), u"cur_id", 0xFFFFFFFF));
  EXPECT_FALSE(PushReportRecord("dropped"));
  EXPECT_EQ(Value(kQueue, u"pack_drop_count"), Dword(3));
  EXPECT_EQ(Records().size(), 1u);
}

#ifndef _WIN32
// Eight processes push at once; every record keeps a number of its own, also
// when the writers cannot have the queue's lock (a runtime folder that does
// not exist): the read of "cur_id" and the writes are one store transaction.
// (The processes are forked children; on Windows the transaction is the
// registry store's kernel mutex, whose cross-process behaviour the foundation
// library's tests cover for kernel mutexes.)
struct WriterCase {
  const char* name;
  bool queue_lock;
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.name; }

class ConcurrentWriterTest : public ReportStoreTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(ConcurrentWriterTest, NeverShareANumberNorLoseARecord) {
  constexpr int kProcesses = 8;
  constexpr int kEach = 50;
  testing_support::TempDir runtime;
  // The children start together when the parent closes the gate.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      setenv("XDG_RUNTIME_DIR", GetParam().queue_lock ? runtime.path().c_str() : "/nonexistent/run", 1);
      char byte;
      while (read(gate[0], &byte, 1) > 0) {
      }
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        ok &= PushReportRecord("p" + std::to_string(p) + "-" + std::to_string(i));
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a push reported failure";
  }
  EXPECT_EQ(Value(kQueue, u"cur_id"), Dword(kProcesses * kEach));
  std::set<std::string> seen;
  std::set<std::u16string> numbers;
  for (const platform::RegistryValue& v : Records()) {
    seen.insert(v.data);
    numbers.insert(v.name);
  }
  EXPECT_EQ(seen.size(), size_t(kProcesses * kEach));
  EXPECT_EQ(numbers.size(), size_t(kProcesses * kEach));
  for (int n = 1; n <= kProcesses * kEach; ++n) {
    EXPECT_EQ(numbers.count(platform::Utf8ToUtf16(std::to_string(n))), 1u) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, ConcurrentWriterTest,
                         ::testing::Values(WriterCase{"WithTheQueueLock", true},
                                           WriterCase{"WithoutTheQueueLock", false}),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

// A "cur_id" of another type (or size) is repaired from the records: the next
// record follows the highest one, and no unread record is written over.
TEST_F(ReportStoreTest, DamagedCurrentNumberContinuesAfterTheHighestRecord) {
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
  };
  const Case cases[] = {
      {"text", platform::kRegSz, std::string("2\0\0", 4)},
      {"binary", platform::kRegBinary, Dword(1)},
      {"short dword", platform::kRegDword, std::string("\1\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry::DeleteTree(RegistryHive::kCurrentUser, kStore);
    ASSERT_EQ(registry::CreateKey(RegistryHive::kCurrentUser, kDatas), 0u);
    for (int n : {1, 2, 9}) {
      ASSERT_EQ(registry::SetValue(RegistryHive::kCurrentUser, kDatas, platform::Utf8ToUtf16(std::to_string(n)),
                                   platform::kRegBinary, "unread " + std::to_string(n)),
                0u);
    }
    ASSERT_EQ(registry::SetValue(RegistryHive::kCurrentUser, kQueue, u"cur_id", c.type, c.data), 0u);
    EXPECT_TRUE(PushReportRecord("next"));
    EXPECT_EQ(Value(kDatas, u"1"), "unread 1");
    EXPECT_EQ(Value(kDatas, u"2"), "unread 2");
    EXPECT_EQ(Value(kDatas, u"9"), "unread 9");
    EXPECT_EQ(Value(kDatas, u"10"), "next");
    uint32_t type = 0;
    EXPECT_EQ(Value(kQueue, u"cur_id", &type), Dword(10));
    EXPECT_EQ(type, uint32_t(platform::kRegDword));
  }
}

// A writer waits while another holds the queue's lock.
TEST_F(ReportStoreTest, WriterWaitsForTheQueueLock) {
  t_mutex lock;
  t_errorChain chain;
  ASSERT_TRUE(lock.Create(chain, kReportQueueLockName));
  ASSERT_TRUE(lock.Lock(chain));
  std::atomic<bool> pushed{false};
  std::thread writer([&] {
    EXPECT_TRUE(PushReportRecord("waited"));
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(pushed);
  EXPECT_EQ(Value(kQueue, u"cur_id"), "<absent>");
  lock.Unlock();
  writer.join();
  EXPECT_EQ(Value(kDatas, u"1"), "waited");
}

#ifdef _WIN32
// Another process holds the lock of the registry's transactions and never
// lets go: the record still goes in, under the queue's own lock, once the
// transaction has waited as long as it waits.
TEST_F(ReportStoreTest, TransactionLockHeldByAnotherProcessDelaysTheWriterOnly) {
  const std::wstring ready_name = L"setupmender-holder-ready-" + std::to_wstring(GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  ASSERT_NE(ready, nullptr);
  const std::u16string lock_name = registry::TransactionLockName(RegistryHive::kCurrentUser);
  ASSERT_FALSE(lock_name.empty());
  wchar_t self[MAX_PATH];
  std::wstring holder(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
  holder = holder.substr(0, holder.find_last_of(L'\\') + 1) + L"lock_holder.exe";
  std::wstring command = L"\"" + holder + L"\" \"" + std::wstring(platform::AsWide(lock_name)) + L"\" " + ready_name;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  CloseHandle(info.hThread);
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << "the holder did not take the lock";

  std::atomic<bool> done{false};
  std::atomic<bool> pushed{false};
  std::thread writer([&] {
    pushed = PushReportRecord("past the held lock");
    done = true;
  });
  // Bounded: well within a minute, whatever the holder does.
  for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool finished = done;
  TerminateProcess(info.hProcess, 0);
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hProcess);
  CloseHandle(ready);
  writer.join();
  EXPECT_TRUE(finished) << "the writer waited for the lock's holder without limit";
  EXPECT_TRUE(pushed);
  EXPECT_EQ(Value(kDatas, u"1"), "past the held lock");
}
#endif

TEST_F(ReportStoreTest, FailedOldVersionCheckLeavesItsTrace) {
  RecordEvent("patch.upgrade", "patch.startupdater", "");
  ReportOldVersionError(u"版本不一致: 1.0.0.1#1.0.0.2");
  RecordLastResult(5);

  const std::vector<platform::RegistryValue> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, u"1");
  ExpectRecord(records[0].data,
               R"({"event":"pz_tech_err","keys":{"pzt_code":"patch.startupdater","pzt_name":"patch.upgrade"},"time":)");
  EXPECT_EQ(records[1].name, u"2");
  ExpectRecord(records[1].data,
               R"({"event":"pz_tech_err","keys":{"pzt_code":"patch.vold.err","pzt_detail":"\u7248\u672c\u4e0d\u4e00\u81f4: 1.0.0.1#1.0.0.2","pzt_name":"patch.upgrade"},"time":)");
  uint32_t type = 0;
  EXPECT_EQ(Value(kPatchUpgrade, u"lstpatch", &type), Dword(5));
  EXPECT_EQ(type, uint32_t(platform::kRegDword));
}

TEST_F(ReportStoreTest, StageReportersUseTheirCodes) {
  struct Case {
    void (*report)(std::u16string_view);
    const char* code;
  };
  const Case cases[] = {
      {ReportExtractError, "patch.extract.err"}, {ReportOldVersionError, "patch.vold.err"},
      {ReportApplyError, "patch.apply.err"},     {ReportNewSetupError, "patch.vnew.err"},
      {ReportLaunchError, "patch.launch.err"},   {ReportOldHashError, "patch.ohash.err"},
      {ReportCombineError, "patch.combine.err"},
  };
  for (const Case& c : cases) c.report(u"stage message");
  // An empty detail leaves the member out.
  ReportCombineError(u"");

  const std::vector<platform::RegistryValue> records = Records();
  ASSERT_EQ(records.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].code);
    ExpectRecord(records[i].data, std::string(R"({"event":"pz_tech_err","keys":{"pzt_code":")") +
                                      cases[i].code +
                                      R"(","pzt_detail":"stage message","pzt_name":"patch.upgrade"},"time":)");
  }
  ExpectRecord(records.back().data,
               R"({"event":"pz_tech_err","keys":{"pzt_code":"patch.combine.err","pzt_name":"patch.upgrade"},"time":)");
}

TEST_F(ReportStoreTest, SuccessfulRunRemovesThePatchUpgradeState) {
  RecordLastResult(9);
  RecordLastResult(0);
  EXPECT_EQ(Value(kPatchUpgrade, u"lstpatch"), Dword(0));
  EXPECT_TRUE(ClearPatchUpgradeState());
  EXPECT_NE(registry::KeyExists(RegistryHive::kCurrentUser, kPatchUpgrade), 0u);
  EXPECT_EQ(registry::KeyExists(RegistryHive::kCurrentUser, kStore), 0u);
  // An absent key counts as deleted.
  EXPECT_TRUE(ClearPatchUpgradeState());
}

}  // namespace
