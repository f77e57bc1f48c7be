// The registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER. Key paths are
// backslash-separated UTF-16 texts below the hive's root ("" is the root);
// key and value names compare without regard to case and keep the case they
// were first stored with. Results are Windows error codes
// (platform/win_error.h).
//
// On Windows this is the system's registry through advapi32, in the 32-bit
// view, where the 32-bit product keeps its key below HKEY_LOCAL_MACHINE\Software.
// On POSIX it is one SQLite database per hive ("machine.db" for
// HKEY_LOCAL_MACHINE, "user.db" for HKEY_CURRENT_USER); every write is one
// transaction, so several processes may write at once: a writer waits for the
// others (busy timeout) instead of failing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegistryHive { kLocalMachine, kCurrentUser };

// The value types the store keeps, with their Windows numbers.
enum RegistryType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegBinary = 3,
  kRegDword = 4,
};

struct RegistryValue {
  std::u16string name;  // the case it was first stored with; empty: the default value
  uint32_t type = kRegNone;
  std::string data;  // the stored bytes (REG_SZ: UTF-16LE with its NUL)
};

#ifndef _WIN32
// POSIX only: the database file of a hive:
// $SETUPMENDER_REGISTRY_DIR/{machine,user}.db; without that variable
// HKEY_CURRENT_USER lives under $XDG_DATA_HOME (or ~/.local/share) and
// HKEY_LOCAL_MACHINE under /var/lib, each in a "setupmender-registry" folder.
std::string RegistryHivePath(RegistryHive hive);
#endif

namespace registry {

// ERROR_SUCCESS when the key exists, ERROR_FILE_NOT_FOUND when it does not.
// A path that starts with a backslash or holds an empty component gives
// ERROR_BAD_PATHNAME in every operation; one trailing backslash is ignored.
uint32_t KeyExists(RegistryHive hive, std::u16string_view key);

// Opens the key, creating it and its missing parents.
uint32_t CreateKey(RegistryHive hive, std::u16string_view key);

// ERROR_KEY_DELETED when the key does not exist (any more), ERROR_FILE_NOT_FOUND
// when the value does not.
uint32_t QueryValue(RegistryHive hive, std::u16string_view key, std::u16string_view name,
                    RegistryValue* out);
uint32_t SetValue(RegistryHive hive, std::u16string_view key, std::u16string_view name,
                  uint32_t type, std::string_view data);
uint32_t DeleteValue(RegistryHive hive, std::u16string_view key, std::u16string_view name);

// Deletes a key without subkeys, with its values: ERROR_FILE_NOT_FOUND when it
// does not exist, ERROR_ACCESS_DENIED when it has subkeys or is the root.
uint32_t DeleteKey(RegistryHive hive, std::u16string_view key);
// Deletes a key with all its subkeys and values (not the root).
uint32_t DeleteTree(RegistryHive hive, std::u16string_view key);

// The key's direct subkeys (their stored case), sorted without regard to case.
uint32_t EnumSubkeys(RegistryHive hive, std::u16string_view key, std::vector<std::u16string>* out);
// The key's values in the order they were first stored (on Windows, the order
// RegEnumValueW gives, which is that order on Windows; Wine gives them sorted
// by name).
uint32_t EnumValues(RegistryHive hive, std::u16string_view key, std::vector<RegistryValue>* out);

// Runs `body` as one transaction on the hive, for a read followed by writes
// that no other writer may come between (a counter read and advanced). The
// registry operations `body` makes on the hive from this thread belong to the
// transaction; a transaction started inside `body` joins it. The result is
// body's, or the error that kept the transaction from starting or committing.
// On POSIX the operations are one SQLite write transaction: no other process
// or thread writes the hive from its start to its end, and the writes are
// kept only when `body` returns ERROR_SUCCESS and the commit succeeds. On
// Windows, whose registry offers this program no transaction it can use, the
// user's processes in one session that run transactions on the hive take
// turns (a named mutex per hive and user in the session's namespace,
// recursive for its owning thread); writes made before a failure stay. A
// transaction that cannot have that mutex within kTransactionLockWaitMs
// does not run `body` and gives ERROR_WAIT_TIMEOUT, or the error that kept
// the mutex from being opened.
inline constexpr uint32_t kTransactionLockWaitMs = 5000;
uint32_t RunTransaction(RegistryHive hive, const std::function<uint32_t()>& body);

#ifdef _WIN32
// The name of the mutex RunTransaction takes for `hive`; empty (with the last
// error set) when the user's SID cannot be read.
std::u16string TransactionLockName(RegistryHive hive);
#endif

}  // namespace registry
}  // namespace platform
