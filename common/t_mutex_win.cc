/*
 * Locks through Win32 kernel mutexes in t_mutex and through a CRITICAL_SECTION kept inside the
 * object in t_criticalSection. OpenHandle fills handle_, which Acquire and Release work on until
 * Close gives it back; without a handle both do nothing and Acquire still reports success.
 * MakeSection has to return 0 before EnterSection and LeaveSection may run, and DeleteSection
 * comes last.
 */
#include <windows.h>

#include "common/t_access.h"
#include "common/t_mutex.h"
#include "platform/text.h"

// ---- t_mutex on kernel mutexes ----

t_mutex::t_mutex() = default;

t_mutex::~t_mutex() { t_mutex::Close(); }

// Returns 0 or the Win32 error code. An earlier handle in handle_ is overwritten, not closed, so
// Close has to come first when opening again.
uint32_t t_mutex::OpenHandle(bool named) {
  const wchar_t* name = platform::AsWide(name_);
  if (named) {
    handle_ = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
    if (handle_) return 0;
    // Not there yet (or not ours to open): made here, open to every process
    // of the session at any integrity level.
    handle_ = CreateMutexW(GetMutexSecurityAttributes(), FALSE, name);
  } else {
    handle_ = CreateMutexW(nullptr, FALSE, nullptr);
  }
  if (handle_) return 0;
  DWORD error = GetLastError();
  SetLastError(0);
  return error;
}

void t_mutex::Close() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

bool t_mutex::IsCreated() const { return handle_ != nullptr; }

bool t_mutex::Acquire(t_errorChain& chain) {
  if (!handle_) return true;
  // Ownership belongs to the calling thread: it can acquire again without blocking, and must
  // release once per successful wait.
  const DWORD result = WaitForSingleObject(handle_, INFINITE);
  switch (result) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the holder ended without releasing: ours now all the same
      return true;
    case WAIT_TIMEOUT:
      return chain.Fail(u"获取Mutex失败：WAIT_TIMEOUT");
    case WAIT_FAILED: {
      DWORD error = GetLastError();
      SetLastError(0);
      chain.AddSystemError(error);
      chain.AddEntry().Append(u"获取Mutex失败");
      return false;
    }
    default:
      return chain.Fail(u"获取Mutex失败：WaitForSingleObject返回值不识别(%d)", result);
  }
}

void t_mutex::Release() {
  if (handle_) ReleaseMutex(handle_);
}

// ---- t_criticalSection on CRITICAL_SECTION ----

namespace {

// A larger or more strictly aligned CRITICAL_SECTION would not fit section_, which the casts below
// rely on; the build stops instead.
static_assert(sizeof(CRITICAL_SECTION) <= 40 && alignof(CRITICAL_SECTION) <= alignof(void*),
              "t_criticalSection keeps a CRITICAL_SECTION in 40 bytes");

constexpr DWORD kSpinCount = 0x80000400;

}  // namespace

uint32_t t_criticalSection::MakeSection() {
  if (InitializeCriticalSectionAndSpinCount(reinterpret_cast<CRITICAL_SECTION*>(section_), kSpinCount)) return 0;
  return GetLastError();
}

void t_criticalSection::DeleteSection() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section_)); }

void t_criticalSection::EnterSection() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section_)); }

void t_criticalSection::LeaveSection() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section_)); }
