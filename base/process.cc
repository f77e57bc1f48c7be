/*
 * Moves ownership of a child between Process objects and remembers its exit code after the first
 * successful wait.
 */
#include "base/process.h"

#include "platform/process.h"

namespace base {

Process::Process(Process&& other) noexcept : handle_(other.handle_), exit_code_(other.exit_code_) {
  // Emptied so that the destructor of `other` does not close the handle now held here.
  other.handle_ = kNullProcessHandle;
  other.exit_code_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    exit_code_ = other.exit_code_;
    other.handle_ = kNullProcessHandle;
    other.exit_code_.reset();
  }
  return *this;
}

bool Process::WaitForExit(int* exit_code) {
  if (!IsValid()) return false;
  // Later calls answer from the stored code without waiting again.
  if (!exit_code_) {
    int32_t code = 0;
    if (!platform::WaitForProcess(handle_, &code)) return false;
    exit_code_ = code;
  }
  *exit_code = *exit_code_;
  return true;
}

}  // namespace base
