#include "signcheck/structured_guard.h"

// POSIX has no structured exceptions; a fault there is a signal, which ends
// the process as it should. C++ exceptions are what the guard catches.
bool RunGuarded(void (*fn)(void*), void* context) {
  try {
    fn(context);
    return true;
  } catch (...) {
    return false;
  }
}
