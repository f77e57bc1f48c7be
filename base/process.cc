#include "base/process.h"

#include "platform/process.h"

namespace base {

Process::Process(Process&& other) noexcept : pid_(other.pid_), exit_code_(other.exit_code_) {
  other.pid_ = -1;
  other.exit_code_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    exit_code_ = other.exit_code_;
    other.pid_ = -1;
    other.exit_code_.reset();
  }
  return *this;
}

bool Process::WaitForExit(int* exit_code) {
  if (!IsValid()) return false;
  if (!exit_code_) {
    int32_t code = 0;
    if (!platform::WaitForProcess(pid_, &code)) return false;
    exit_code_ = code;
  }
  *exit_code = *exit_code_;
  return true;
}

void Process::Close() {
  pid_ = -1;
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
    process.WaitForExit(&ignored);
  }
  return process;
}

}  // namespace base
