#include "signcheck/structured_guard.h"

#include <windows.h>

// The guard is a resume point: the processor context captured before the
// call. A structured exception that no frame handler takes reaches the
// process's top-level filter; while a guard is active on the faulting thread
// that filter resumes execution at the guard's resume point, marked as
// faulted. The filter is installed only for the duration of the call, so an
// exception that a system library handles itself never reaches it, and
// faults outside a guard end the process as before.
// Declared again so the compiler knows that the call returns a second time,
// when the filter resumes at the captured context.
extern "C" __attribute__((returns_twice)) NTSYSAPI void NTAPI RtlCaptureContext(PCONTEXT context);

namespace {

struct Guard {
  CONTEXT resume;
  volatile LONG faulted = 0;
  Guard* outer = nullptr;
};

thread_local Guard* tls_guard = nullptr;

#if defined(__i386__)
// On x86 RtlCaptureContext captures its caller's caller (it reads the
// caller's frame: saved frame pointer, return address, and the stack after the
// return), not its caller. Called from this helper, which keeps a frame
// pointer and leaves the other registers alone, it captures the return into
// RunGuarded, the resume point. (On x64 it captures its caller, so RunGuarded
// calls it directly.)
__attribute__((noinline, returns_twice, optimize("no-omit-frame-pointer"))) void CaptureReturnPoint(
    CONTEXT* context) {
  RtlCaptureContext(context);
}
#endif

LONG WINAPI ResumeAtGuard(EXCEPTION_POINTERS* info) {
  Guard* guard = tls_guard;
  if (!guard) return EXCEPTION_CONTINUE_SEARCH;
  guard->faulted = 1;
  *info->ContextRecord = guard->resume;
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool RunGuarded(void (*fn)(void*), void* context) {
  alignas(16) Guard guard;
  guard.outer = tls_guard;
  const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(ResumeAtGuard);
#if defined(__i386__)
  CaptureReturnPoint(&guard.resume);
#else
  RtlCaptureContext(&guard.resume);
#endif
  bool returned = false;
  if (!guard.faulted) {
    tls_guard = &guard;
    try {
      fn(context);
      returned = true;
    } catch (...) {
    }
  }
  tls_guard = guard.outer;
  SetUnhandledExceptionFilter(previous);
  return returned;
}
