/*
 * Starts a child in two steps, building the argument list and then spawning, and returns an
 * invalid Process if either fails.
 */
#include "base/process.h"

#include "platform/process.h"

namespace base {

void Process::Close() {
  handle_ = kNullProcessHandle;
  exit_code_.reset();
}

Process LaunchProcess(const std::u16string& command_line, const LaunchOptions& options) {
  uint32_t error = 0;
  std::optional<std::vector<std::string>> argv =
      platform::ResolveSpawnArgv(platform::SplitCommandLine(command_line), &error);
  if (!argv) return Process();
  std::optional<pid_t> pid = platform::SpawnProcess(*argv, &error);
  if (!pid) return Process();
  Process process(*pid);
  if (options.wait) {
    int ignored = 0;
    // The code is dropped here but stays cached in `process`, and the move on return carries it to
    // the caller.
    process.WaitForExit(&ignored);
  }
  return process;
}

}  // namespace base
