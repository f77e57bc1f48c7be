/*
 * Starts a child from the unsplit command line and releases its handle through the platform layer.
 */
#include "base/process.h"

#include "platform/process.h"

namespace base {

void Process::Close() {
  platform::CloseProcess(handle_);
  // Cleared after closing, so a second Close, such as the destructor's, does not pass the old
  // handle again.
  handle_ = kNullProcessHandle;
  exit_code_.reset();
}

Process LaunchProcess(const std::u16string& command_line, const LaunchOptions& options) {
  uint32_t error = 0;
  std::optional<void*> handle = platform::StartProcess(command_line, options.start_hidden, &error);
  if (!handle) return Process();
  Process process(*handle);
  if (options.wait) {
    int ignored = 0;
    process.WaitForExit(&ignored);
  }
  return process;
}

}  // namespace base
