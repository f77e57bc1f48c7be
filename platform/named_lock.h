// POSIX only (on Windows the named mutexes are kernel mutexes, made in
// common/). Named locks shared by the calling user's processes, standing in
// for named kernel mutexes. Each name has a lock file in a per-user folder
// ($XDG_RUNTIME_DIR/setupmender-locks, else /tmp/setupmender-locks-UID, a
// 0700 folder that must belong to the user and must not be a link), held with
// flock(2). Like a mutex the lock is recursive for the thread that holds it,
// keeps other threads and processes out, and is released when its holder dies;
// the next one to acquire it is told the lock was abandoned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The folder of the lock files, created when missing.
uint32_t LockDirectory(std::string* out);

// The lock file name of an object name: letters, digits, "_" and "-" stay,
// every other byte of its UTF-8 form becomes "%XX"; long names are cut and
// completed with their SHA-256 digest. The result never names a folder.
std::string LockFileName(std::u16string_view name);

class NamedLock {
 public:
  struct State;

  // Opens the lock for `name`, creating its lock file. All handles of one
  // process on one name share the lock. An empty name gives a lock of this
  // process alone.
  static uint32_t Open(std::u16string_view name, std::unique_ptr<NamedLock>* out);

  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Waits without limit. `abandoned` is set when the previous holder ended
  // while holding the lock (the lock is then held all the same).
  uint32_t Acquire(bool* abandoned);
  // ERROR_NOT_OWNER when the calling thread does not hold the lock.
  uint32_t Release();

 private:
  explicit NamedLock(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform
