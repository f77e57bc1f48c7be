// Process launch and wait, shaped like the kit's LaunchProcess. The command
// line is split by the CommandLineToArgvW rules and the program started with
// posix_spawn, never through a shell (platform/process.h has the details):
//
//   base::LaunchOptions options;
//   options.wait = true;
//   base::Process p = base::LaunchProcess(u"\"/opt/x/tool\" -apply \"a b\"", options);
//   int code = 0;
//   if (p.IsValid() && p.WaitForExit(&code) && code == 0) { ... }
//   p.Close();
//
// A program that is a PE image (a file starting with "MZ") is started through
// the program named by SETUPMENDER_PE_RUNNER when that is set, as
// RUNNER IMAGE ARGS... (for example wine); directly otherwise.
//
// Exit codes are signed 32-bit values. A child that calls exit(n) gives n; one
// killed by signal s gives 0xC0000000 | s, a negative number that no exit()
// value can equal (SIGKILL gives -1073741815, SIGSEGV -1073741813).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace base {

struct LaunchOptions {
  // Wait without a time limit until the child has ended before LaunchProcess
  // returns; WaitForExit then gives its exit code at once.
  bool wait = false;
  // Start the child's window hidden. Windows only: a POSIX process has no
  // window, so this has no effect here.
  bool start_hidden = false;
};

class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Close(); }

  bool IsValid() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Waits without a time limit for the child to end (at once when it was
  // already waited for) and gives its exit code. False when the process is not
  // valid or cannot be waited for.
  bool WaitForExit(int* exit_code);

  // Forgets the child, as closing a process handle does; a child still
  // running goes on running. The object is no longer valid afterwards.
  void Close();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;  // once the child has been waited for
};

// Starts `command_line`; an invalid Process when it cannot be started (an
// empty command line, a program that does not exist or cannot be run, an
// image the system cannot execute).
Process LaunchProcess(const std::u16string& command_line, const LaunchOptions& options);

}  // namespace base
