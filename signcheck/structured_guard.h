// Running a call so that a fault inside it ends the call, not the process.
#pragma once

#include <type_traits>

// Runs `fn(context)` and returns true when it returned normally. A C++
// exception leaving `fn` gives false on every platform; on Windows so does a
// structured exception that no handler inside `fn` took (for example an
// access violation in a system library). The frames of a faulted call are
// abandoned, not unwound: what they held stays held, so a caller treats
// whatever it called as unusable afterwards.
bool RunGuarded(void (*fn)(void*), void* context);

// RunGuarded with any callable.
template <typename F>
bool RunGuarded(F&& f) {
  return RunGuarded([](void* context) { (*static_cast<std::remove_reference_t<F>*>(context))(); },
                    const_cast<void*>(static_cast<const void*>(&f)));
}
