#include "platform/registry_store.h"

#include <locale.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

constexpr char kFolderName[] = "setupmender-registry";
// A writer waits this long for the others before its write fails with ERROR_BUSY.
constexpr int kBusyTimeoutMs = 60000;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    "  fold TEXT PRIMARY KEY,"     // the folded full path
    "  parent TEXT NOT NULL,"      // the folded parent path ("" below the root)
    "  name TEXT NOT NULL"         // the last component as first created
    ") WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key TEXT NOT NULL,"         // the folded path of the key
    "  fold TEXT NOT NULL,"        // the folded value name
    "  name TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, fold));";

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Upper-cases each code unit by the C.UTF-8 locale's table, as the Windows
// registry compares names (ASCII only where that locale is missing).
std::string Fold(std::u16string_view text) {
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  std::u16string folded(text);
  for (char16_t& c : folded) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (kLocale) {
      wint_t upper = towupper_l(wint_t(c), kLocale);
      if (upper <= 0xFFFF) c = char16_t(upper);
    } else if (c >= u'a' && c <= u'z') {
      c = char16_t(c - u'a' + u'A');
    }
  }
  return Utf16ToUtf8(folded);
}

// A key path taken apart: its folded path, its folded parent and its last
// component. The root has an empty path.
struct KeyPath {
  std::string fold;
  std::string parent;
  std::string name;
  std::vector<std::string> prefixes;  // folded paths of the key and its ancestors, outermost first
  std::vector<std::string> names;     // their last components
  bool IsRoot() const { return fold.empty(); }
};

bool ParseKey(std::u16string_view key, KeyPath* out) {
  if (key.size() > 1 && key.back() == u'\\') key.remove_suffix(1);
  if (key.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = key.find(u'\\', start);
    std::u16string_view part = key.substr(start, end == key.npos ? key.npos : end - start);
    if (part.empty()) return false;
    out->parent = out->fold;
    if (!out->fold.empty()) out->fold += '\\';
    out->fold += Fold(part);
    out->name = Utf16ToUtf8(part);
    out->prefixes.push_back(out->fold);
    out->names.push_back(out->name);
    if (end == key.npos) return true;
    start = end + 1;
  }
}

uint32_t SqliteError(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return kErrorSuccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kErrorBusy;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH: return kErrorAccessDenied;
    case SQLITE_CANTOPEN: return kErrorPathNotFound;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA: return kErrorRegistryCorrupt;
    case SQLITE_FULL: return kErrorDiskFull;
    case SQLITE_NOMEM: return kErrorNotEnoughMemory;
    case SQLITE_IOERR: return kErrorIoDevice;
    default: return kErrorGenFailure;
  }
}

// Creates `dir` and its missing parents; the folders made get `mode`.
uint32_t MakeDirs(const std::string& dir, mode_t mode) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return LastWinError();
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return LastWinError();
  return S_ISDIR(st.st_mode) ? kErrorSuccess : kErrorPathNotFound;
}

// One open database. Operations on it are serialised by `mu`, which a
// transaction holds for its whole body (so it is recursive: the body's own
// operations take it again); other processes are kept apart by SQLite's own
// file locks.
struct Connection {
  sqlite3* db = nullptr;
  std::recursive_mutex mu;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Text(int index, const std::string& text) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Blob(int index, std::string_view data) {
    // A null pointer would bind NULL rather than an empty blob.
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_blob(stmt_, index, data.empty() ? "" : data.data(), int(data.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Int(int index, int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() {
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  // Runs a statement that returns no rows: ERROR_SUCCESS or the error.
  uint32_t Run() {
    int rc = Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? kErrorSuccess : SqliteError(rc);
  }

  std::string ColumnText(int i) {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  std::string ColumnBlob(int i) {
    const void* b = sqlite3_column_blob(stmt_, i);
    return b ? std::string(static_cast<const char*>(b), size_t(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  int64_t ColumnInt(int i) { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// A transaction that rolls back unless committed. Writers start it IMMEDIATE,
// taking the write lock up front, so two writers never deadlock on upgrading
// their read locks; the busy timeout makes the later one wait. Inside a
// transaction that is already open (RunTransaction's) it is a savepoint of it.
class Transaction {
 public:
  Transaction(sqlite3* db, bool write) : db_(db), nested_(sqlite3_get_autocommit(db) == 0) {
    error_ = Statement(db, nested_ ? "SAVEPOINT nested" : write ? "BEGIN IMMEDIATE" : "BEGIN").Run();
    open_ = error_ == kErrorSuccess;
  }
  ~Transaction() {
    if (!open_) return;
    if (nested_) {
      Statement(db_, "ROLLBACK TO nested").Run();
      Statement(db_, "RELEASE nested").Run();
    } else {
      Statement(db_, "ROLLBACK").Run();
    }
  }
  uint32_t error() const { return error_; }
  uint32_t Commit() {
    uint32_t e = Statement(db_, nested_ ? "RELEASE nested" : "COMMIT").Run();
    if (e == kErrorSuccess) open_ = false;
    return e;
  }

 private:
  sqlite3* db_;
  bool nested_;
  bool open_ = false;
  uint32_t error_;
};

uint32_t OpenDatabase(const std::string& path, bool create, sqlite3** out) {
  sqlite3* db = nullptr;
  // SQLite opens a file this user may read but not write (the machine hive of
  // another owner) read-only by itself.
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    int sys = db ? sqlite3_system_errno(db) : 0;
    uint32_t e = sys == EACCES || sys == EPERM ? uint32_t(kErrorAccessDenied) : SqliteError(rc);
    sqlite3_close(db);
    return e;
  }
  bool writable = sqlite3_db_readonly(db, "main") == 0;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (writable) {
    // Several processes may create the schema at once; the write transaction
    // makes them take turns and IF NOT EXISTS makes the later ones no-ops.
    Transaction txn(db, true);
    uint32_t e = txn.error();
    if (e == kErrorSuccess) e = SqliteError(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr));
    if (e == kErrorSuccess) e = txn.Commit();
    if (e != kErrorSuccess) {
      sqlite3_close(db);
      return e;
    }
  }
  *out = db;
  return kErrorSuccess;
}

// The process's open databases, by file path (the hive folder can change
// between calls through the environment). A child made by fork must not use
// its parent's connections: it leaves them alone and opens its own.
class Connections {
 public:
  // ERROR_FILE_NOT_FOUND when `create` is false and the hive has no database yet.
  uint32_t Get(RegistryHive hive, bool create, Connection** out) {
    std::string path = RegistryHivePath(hive);
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ != getpid()) {
      open_.clear();  // the parent's connections are leaked on purpose
      pid_ = getpid();
    }
    if (auto it = open_.find(path); it != open_.end()) {
      *out = it->second;
      return kErrorSuccess;
    }
    if (!create && access(path.c_str(), F_OK) != 0) return kErrorFileNotFound;
    if (create) {
      std::string dir = path.substr(0, path.rfind('/'));
      bool machine = hive == RegistryHive::kLocalMachine && !std::getenv("SETUPMENDER_REGISTRY_DIR");
      if (uint32_t e = MakeDirs(dir, machine ? 0755 : 0700); e != kErrorSuccess) return e;
    }
    sqlite3* db = nullptr;
    if (uint32_t e = OpenDatabase(path, create, &db); e != kErrorSuccess) return e;
    auto* c = new Connection;
    c->db = db;
    open_[path] = c;
    *out = c;
    return kErrorSuccess;
  }

 private:
  std::mutex mu_;
  pid_t pid_ = getpid();
  std::map<std::string, Connection*> open_;
};

Connections& AllConnections() {
  static Connections* c = new Connections;
  return *c;
}

bool KeyRowExists(sqlite3* db, const std::string& fold, uint32_t* error) {
  *error = kErrorSuccess;
  if (fold.empty()) return true;
  Statement s(db, "SELECT 1 FROM keys WHERE fold = ?1");
  int rc = s.Text(1, fold).Step();
  *error = rc == SQLITE_ROW || rc == SQLITE_DONE ? kErrorSuccess : SqliteError(rc);
  return rc == SQLITE_ROW;
}

// Runs `body(db)` on the hive's database under its connection lock. Without a
// database a reading body runs on nothing: `empty` gives its result.
template <typename Body>
uint32_t WithDb(RegistryHive hive, bool create, uint32_t empty, Body body) {
  Connection* c = nullptr;
  uint32_t e = AllConnections().Get(hive, create, &c);
  if (e == kErrorFileNotFound && !create) return empty;
  if (e != kErrorSuccess) return e;
  std::lock_guard<std::recursive_mutex> lock(c->mu);
  return body(c->db);
}

// Runs `body` in a transaction (a write transaction, committed when `body`
// succeeds, when `write`) once the key `k` is known to exist; a missing key,
// or a missing database when `create` is false, gives `missing`.
template <typename Body>
uint32_t InExistingKey(RegistryHive hive, const KeyPath& k, bool create, bool write, uint32_t missing,
                       Body body) {
  return WithDb(hive, create, missing, [&](sqlite3* db) -> uint32_t {
    Transaction txn(db, write);
    if (txn.error() != kErrorSuccess) return txn.error();
    uint32_t e;
    if (!KeyRowExists(db, k.fold, &e)) return e != kErrorSuccess ? e : missing;
    e = body(db);
    if (e != kErrorSuccess || !write) return e;
    return txn.Commit();
  });
}

}  // namespace

std::string RegistryHivePath(RegistryHive hive) {
  const char* file = hive == RegistryHive::kLocalMachine ? "machine.db" : "user.db";
  if (const char* dir = std::getenv("SETUPMENDER_REGISTRY_DIR"); dir && *dir) {
    return std::string(dir) + "/" + file;
  }
  if (hive == RegistryHive::kLocalMachine) return std::string("/var/lib/") + kFolderName + "/" + file;
  std::string data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else {
    data = HomeDir() + "/.local/share";
  }
  return data + "/" + kFolderName + "/" + file;
}

namespace registry {

uint32_t KeyExists(RegistryHive hive, std::u16string_view key) {
  KeyPath k;
  if (!ParseKey(key, &k)) return kErrorBadPathname;
  if (k.IsRoot()) return kErrorSuccess;
  return WithDb(hive, false, kErrorFileNotFound, [&](sqlite3* db) -> uint32_t {
    uint32_t e;
    bool found = KeyRowExists(db, k.fold, &e);
    if (e != kErrorSuccess) return e;
    return found ? kErrorSuccess : uint32_t(kErrorFileNotFound);
  });
}

uint32_t CreateKey(RegistryHive hive, std::u16string_view key) {
  KeyPath k;
  if (!ParseKey(key, &k)) return kErrorBadPathname;
  return WithDb(hive, true, kErrorSuccess, [&](sqlite3* db) -> uint32_t {
    Transaction txn(db, true);
    if (txn.error() != kErrorSuccess) return txn.error();
    std::string parent;
    for (size_t i = 0; i < k.prefixes.size(); ++i) {
      uint32_t e = Statement(db, "INSERT INTO keys(fold, parent, name) VALUES(?1, ?2, ?3) ON CONFLICT(fold) DO NOTHING")
                       .Text(1, k.prefixes[i])
                       .Text(2, parent)
                       .Text(3, k.names[i])
                       .Run();
      if (e != kErrorSuccess) return e;
      parent = k.prefixes[i];
    }
    return txn.Commit();
  });
}

uint32_t QueryValue(RegistryHive hive, std::u16string_view key, std::u16string_view name,
                    RegistryValue* out) {
  KeyPath k;
  if (!ParseKey(key, &k)) return kErrorBadPathname;
  uint32_t missing_key = k.IsRoot() ? uint32_t(kErrorFileNotFound) : uint32_t(kErrorKeyDeleted);
  return WithDb(hive, false, missing_key, [&](sqlite3* db) -> uint32_t {
    Transaction txn(db, false);
    if (txn.error() != kErrorSuccess) return txn.error();
    Statement s(db, "SELECT name, type, data FROM vals WHERE key = ?1 AND fold = ?2");
    int rc = s.Text(1, k.fold).Text(2, Fold(name)).Step();
    if (rc == SQLITE_ROW) {
      out->name = Utf8ToUtf16(s.ColumnText(0));
      out->type = uint32_t(s.ColumnInt(1));
      out->data = s.ColumnBlob(2);
      return kErrorSuccess;
    }
    if (rc != SQLITE_DONE) return SqliteError(rc);
    uint32_t e;
    bool found = KeyRowExists(db, k.fold, &e);
    if (e != kErrorSuccess) return e;
    return found ? uint32_t(kErrorFileNotFound) : missing_key;
  });
}

uint32_t SetValue(RegistryHive hive, std::u16string_view key, std::u16string_view name,
                  uint32_t type, std::string_view data) {
  KeyPath k;
  if (!ParseKey(key, &k)) return kErrorBadPathname;
  return InExistingKey(hive, k, true, true, kErrorKeyDeleted, [&](sqlite3* db) -> uint32_t {
    return Statement(db,
                     "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data")
        .Text(1, k.fold)
        .Text(2, Fold(name))
        .Text(3, Utf16ToUtf8(name))
        .Int(4, type)
        .Blob(5, data)
        .Run();
  });
}

uint32_t DeleteValue(RegistryHive hive, std::u16string_view key, std::u16string_view name) {
  KeyPath k;
  if (!ParseKey(key, &k)) return kErrorBadPathname;
  uint32_t missing_key = k.IsRoot() ? uint32_t(kErrorFileNotFound) : uint32_t(kErrorKeyDeleted);
  return InExistingKey(hive, k, false, true, missing_key, [&](sqlite3* db) -> uint32_t {
    uint32_t e = Statement(db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2").Text(1, k.fold).Text(2, Fold(name)).Run();
    if (e != kErrorSuccess) return e;
    return sqlite3_changes(db) == 0 ? uint32_t(kErrorFileNotFound) : uint32_t(kErrorSuccess);
  });
}

namespace {

uint32_t DeleteKeyImpl(RegistryHive hive, std::u16string_view key, bool tree) {
  KeyPath k;
  if (!ParseKey(key, &k)) return kErrorBadPathname;
  if (k.IsRoot()) return kErrorAccessDenied;
  return InExistingKey(hive, k, false, true, kErrorFileNotFound, [&](sqlite3* db) -> uint32_t {
    if (!tree) {
      Statement s(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
      int rc = s.Text(1, k.fold).Step();
      if (rc == SQLITE_ROW) return uint32_t(kErrorAccessDenied);
      if (rc != SQLITE_DONE) return SqliteError(rc);
    }
    // Everything below the key lies between "key\" and "key]" (']' follows '\').
    const std::string low = k.fold + "\\", high = k.fold + "]";
    uint32_t e = Statement(db, "DELETE FROM vals WHERE key = ?1 OR (key >= ?2 AND key < ?3)")
                     .Text(1, k.fold).Text(2, low).Text(3, high).Run();
    if (e != kErrorSuccess) return e;
    return Statement(db, "DELETE FROM keys WHERE fold = ?1 OR (fold >= ?2 AND fold < ?3)")
        .Text(1, k.fold).Text(2, low).Text(3, high).Run();
  });
}

}  // namespace

uint32_t DeleteKey(RegistryHive hive, std::u16string_view key) { return DeleteKeyImpl(hive, key, false); }
uint32_t DeleteTree(RegistryHive hive, std::u16string_view key) { return DeleteKeyImpl(hive, key, true); }

uint32_t EnumSubkeys(RegistryHive hive, std::u16string_view key, std::vector<std::u16string>* out) {
  out->clear();
  KeyPath k;
  if (!ParseKey(key, &k)) return kErrorBadPathname;
  uint32_t missing = k.IsRoot() ? uint32_t(kErrorSuccess) : uint32_t(kErrorFileNotFound);
  return InExistingKey(hive, k, false, false, missing, [&](sqlite3* db) -> uint32_t {
    Statement s(db, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold");
    s.Text(1, k.fold);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out->push_back(Utf8ToUtf16(s.ColumnText(0)));
    return SqliteError(rc);
  });
}

uint32_t EnumValues(RegistryHive hive, std::u16string_view key, std::vector<RegistryValue>* out) {
  out->clear();
  KeyPath k;
  if (!ParseKey(key, &k)) return kErrorBadPathname;
  uint32_t missing = k.IsRoot() ? uint32_t(kErrorSuccess) : uint32_t(kErrorFileNotFound);
  return InExistingKey(hive, k, false, false, missing, [&](sqlite3* db) -> uint32_t {
    Statement s(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid");
    s.Text(1, k.fold);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      out->push_back({Utf8ToUtf16(s.ColumnText(0)), uint32_t(s.ColumnInt(1)), s.ColumnBlob(2)});
    }
    return SqliteError(rc);
  });
}

uint32_t RunTransaction(RegistryHive hive, const std::function<uint32_t()>& body) {
  return WithDb(hive, true, kErrorSuccess, [&](sqlite3* db) -> uint32_t {
    Transaction txn(db, true);
    if (txn.error() != kErrorSuccess) return txn.error();
    uint32_t e = body();
    if (e != kErrorSuccess) return e;
    return txn.Commit();
  });
}

}  // namespace registry
}  // namespace platform
