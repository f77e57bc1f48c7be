// Named mutexes shared by processes ("Local\..." objects), a mutex named after
// a file path, critical sections with the same interface, and the scope guard
// that releases a lock taken earlier. On Windows the mutexes are kernel
// mutexes, created open to every process of the session whatever its rights;
// on POSIX they are the named-lock stand-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/t_str.h"

#ifndef _WIN32
namespace platform {
class NamedLock;
}
#endif

class t_mutex {
 public:
  // Code units of the stored object name, terminator included.
  static constexpr int kNameSize = 260;

  // Releases the held lock when it goes out of scope. The owner hands it the
  // mutex only after Lock succeeded.
  class t_locker {
   public:
    t_locker() = default;
    ~t_locker() { Unlock(); }
    t_locker(const t_locker&) = delete;
    t_locker& operator=(const t_locker&) = delete;

    void Hold(t_mutex* locked) { held_ = locked; }
    t_mutex* Held() const { return held_; }
    // Unlocks a held lock early and forgets it.
    void Unlock() {
      if (held_) held_->Unlock();
      held_ = nullptr;
    }

   private:
    t_mutex* held_ = nullptr;
  };

  t_mutex();
  virtual ~t_mutex();
  t_mutex(const t_mutex&) = delete;
  t_mutex& operator=(const t_mutex&) = delete;

  // Opens the mutex of that name, creating it when no process has it yet; a
  // null name makes a mutex of this process alone. An open object stays as
  // it is.
  virtual bool Create(t_errorChain& chain, const char16_t* name);
  virtual void Close();
  virtual bool IsCreated() const;
  // Waits without limit. A mutex whose holder ended without releasing it
  // counts as acquired.
  virtual bool Acquire(t_errorChain& chain);
  virtual void Release();

  // Acquire on a created object; fails on one that is not.
  bool Lock(t_errorChain& chain);
  void Unlock() { Release(); }

  // The object name ("Local\..."); empty until Create.
  const char16_t* Name() const { return name_; }

  // The final object name for `name`: "Local\Mutex_NoName" for none, "Local\"
  // in front of a name without that prefix, one "Local\" dropped from
  // "Local\Local\...". Names longer than the name buffer are cut.
  static void ObjectName(const char16_t* name, char16_t (&out)[kNameSize]);

 protected:
  // Opens the object named name_ (or, unnamed, one of this process alone),
  // creating it when it does not exist yet: 0, or the Windows error.
  uint32_t OpenHandle(bool named);

#ifdef _WIN32
  void* handle_ = nullptr;  // the kernel mutex (HANDLE)
#else
  std::unique_ptr<platform::NamedLock> handle_;
#endif
  char16_t name_[kNameSize] = {};
};

namespace t_path {

// The cross-process lock of one file path, named after a 32-bit key folded
// from the path, so that paths differing only in ASCII case share the lock.
class t_mutex : public ::t_mutex {
 public:
  // Path mutexes are made only by CreateForPath.
  bool Create(t_errorChain& chain, const char16_t* name) override;
  virtual bool CreateForPath(t_errorChain& chain, const t_str& path);

  // The folded key of a path and the object name made from it
  // ("Local\mutex_file_0x" and eight upper-case hexadecimal digits).
  static uint32_t PathKey(const t_str& path);
  static t_str NameForPath(const t_str& path);
};

}  // namespace t_path

// A lock of this process alone with the mutex interface; the name is kept for
// messages only.
class t_criticalSection : public t_mutex {
 public:
  t_criticalSection() = default;
  ~t_criticalSection() override;

  bool Create(t_errorChain& chain, const char16_t* name) override;
  void Close() override;
  bool IsCreated() const override;
  bool Acquire(t_errorChain& chain) override;
  void Release() override;

 private:
  // The platform's section: made, deleted, entered, left. MakeSection gives
  // 0 or the Windows error.
  uint32_t MakeSection();
  void DeleteSection();
  void EnterSection();
  void LeaveSection();

#ifdef _WIN32
  // A CRITICAL_SECTION, kept in place without the Windows headers.
  alignas(void*) unsigned char section_[40] = {};
#else
  std::optional<std::recursive_mutex> section_;
#endif
  std::atomic<bool> initialised_{false};
};

// A critical section that creates itself on construction.
class t_csAutoInit : public t_criticalSection {
 public:
  explicit t_csAutoInit(const char16_t* name);
};

// Held around the signature self-test.
extern t_csAutoInit g_checkSignLock;
