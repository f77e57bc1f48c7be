/*
 * Puts the mutex on platform::NamedLock and the critical section on std::recursive_mutex. The
 * presence of handle_ is what marks a mutex as created, while a section relies on its callers
 * testing initialised_ first.
 */
#include <system_error>

#include "common/t_mutex.h"
#include "platform/named_lock.h"
#include "platform/win_error.h"

// ---- t_mutex on the named-lock stand-in ----

t_mutex::t_mutex() = default;

// Defined here because destroying handle_ needs the complete NamedLock type, which the header only
// declares.
t_mutex::~t_mutex() = default;

uint32_t t_mutex::OpenHandle(bool named) {
  uint32_t error = platform::NamedLock::Open(named ? std::u16string_view(name_) : std::u16string_view(), &handle_);
  if (error != platform::kErrorSuccess) handle_.reset();
  return error;
}

void t_mutex::Close() { handle_.reset(); }

bool t_mutex::IsCreated() const { return handle_ != nullptr; }

bool t_mutex::Acquire(t_errorChain& chain) {
  if (!handle_) return true;
  bool abandoned = false;  // a lock whose holder died is acquired all the same
  uint32_t error = handle_->Acquire(&abandoned);
  if (error != platform::kErrorSuccess) {
    chain.AddSystemError(error);
    chain.AddEntry().Append(u"获取Mutex失败");
    return false;
  }
  return true;
}

void t_mutex::Release() {
  if (handle_) handle_->Release();
}

// ---- t_criticalSection on std::recursive_mutex ----

uint32_t t_criticalSection::MakeSection() {
  try {
    // Built in place, since a std::recursive_mutex can be neither copied nor moved.
    section_.emplace();
  } catch (const std::system_error& e) {
    return uint32_t(e.code().value());
  }
  return 0;
}

void t_criticalSection::DeleteSection() { section_.reset(); }

// The owning thread may enter again, and must leave as many times.
void t_criticalSection::EnterSection() { section_->lock(); }

void t_criticalSection::LeaveSection() { section_->unlock(); }
