// The registry store held by another process and damaged on disk, through
// "setupmender-admin reg" and the install action: a writer waits for a
// transaction another process holds, a holder that dies leaves nothing of its
// transaction behind, and a damaged store is reported and left as it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kKey[] = "HKLM\\Software\\TorvaInput";

// Another process holding an exclusive transaction (with a change of its own)
// on a store database until it ends it or is killed.
class TransactionHolder {
 public:
  enum class End { kRollBackAfterAWhile, kWaitToBeKilled };

  TransactionHolder(const std::string& db, End end) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(ready[0]);
      sqlite3* conn = nullptr;
      if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_exec(conn, "BEGIN EXCLUSIVE; CREATE TABLE ghost(x); INSERT INTO ghost VALUES(1);",
                       nullptr, nullptr, nullptr) != SQLITE_OK) {
        _exit(1);
      }
      if (write(ready[1], "L", 1) != 1) _exit(1);
      if (end == End::kWaitToBeKilled) {
        for (;;) pause();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(conn);
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    locked_ = read(ready[0], &c, 1) == 1 && c == 'L';
    close(ready[0]);
  }

  ~TransactionHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

class RegistryHostile : public ::testing::Test {
 protected:
  RunResult Reg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing_support::ToolDir() + "/setupmender-admin", "reg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::RunProgram(argv, Env());
  }

  std::vector<std::string> Env() const {
    return {"SETUPMENDER_REGISTRY_DIR=" + dir_.path(), "XDG_RUNTIME_DIR=" + dir_.path(),
            "XDG_DATA_HOME=" + dir_.Join("xdg")};
  }

  std::string Db() const { return dir_.Join("machine.db"); }

  // The answer of one SQL query on the store's database, read by a separate
  // connection.
  std::string Query(const std::string& sql) const {
    sqlite3* conn = nullptr;
    std::string answer;
    if (sqlite3_open_v2(Db().c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_exec(
          conn, sql.c_str(),
          [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
            return 0;
          },
          &answer, nullptr);
    }
    sqlite3_close(conn);
    return answer;
  }

  void StoreFirstValue() {
    RunResult r = Reg({"add", kKey, "/v", "Version", "/d", "1.2.3.4", "/f"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void ExpectVersion(const std::string& version) {
    RunResult r = Reg({"query", kKey, "/v", "Version"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Version    REG_SZ    " + version), std::string::npos) << r.out;
  }

  TempDir dir_;
};

TEST_F(RegistryHostile, AWriterWaitsForAnotherProcesssTransaction) {
  StoreFirstValue();
  TransactionHolder holder(Db(), TransactionHolder::End::kRollBackAfterAWhile);
  ASSERT_TRUE(holder.locked());
  // The store is locked when the writer starts; it can only succeed by
  // waiting for the holder to let go.
  RunResult r = Reg({"add", kKey, "/v", "Version", "/d", "1.2.3.5", "/f"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ExpectVersion("1.2.3.5");
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 'ghost'"), "0");
  EXPECT_EQ(Query("PRAGMA integrity_check"), "ok");
}

TEST_F(RegistryHostile, AHolderThatDiesLeavesNothingOfItsTransaction) {
  StoreFirstValue();
  {
    TransactionHolder holder(Db(), TransactionHolder::End::kWaitToBeKilled);
    ASSERT_TRUE(holder.locked());
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      kill(holder.pid(), SIGKILL);
    });
    RunResult r = Reg({"add", kKey, "/v", "Patch", "/d", "applied", "/f"});
    killer.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  ExpectVersion("1.2.3.4");
  RunResult patch = Reg({"query", kKey, "/v", "Patch"});
  EXPECT_NE(patch.out.find("Patch    REG_SZ    applied"), std::string::npos) << patch.out;
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 'ghost'"), "0");
  EXPECT_EQ(Query("PRAGMA integrity_check"), "ok");
}

TEST_F(RegistryHostile, ADamagedStoreIsReportedAndLeftAsItIs) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", testing_support::RandomBytes(8192, 3)},
      {"garbage after the database header",
       std::string("SQLite format 3\0", 16) + testing_support::RandomBytes(8176, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Db(), c.bytes);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"query", kKey},
          std::vector<std::string>{"add", kKey, "/v", "Version", "/d", "1.2.3.5", "/f"},
          std::vector<std::string>{"delete", kKey, "/f"}}) {
      SCOPED_TRACE(args[0]);
      RunResult r = Reg(args);
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_EQ(r.err, "ERROR: The configuration registry database is corrupt.\n");
      EXPECT_EQ(ReadFile(Db()), c.bytes);
    }
    // The install action cannot find the product and fails.
    RunResult install = testing_support::RunProgram(
        {testing_support::ToolDir() + "/setupmender", "--action=install", "--oldv=1.2.3.4",
         "--oldhash=0123456789abcdef0123456789abcdef", "--newv=1.2.3.5",
         "--newhash=0123456789abcdef0123456789abcdef"},
        Env());
    EXPECT_EQ(install.exit_code, 1) << install.err;
    EXPECT_EQ(ReadFile(Db()), c.bytes);
  }
}

}  // namespace
