// Process launch and wait, shaped like the kit's LaunchProcess. On Windows the
// command line goes to CreateProcessW as it is; on POSIX it is split by the
// CommandLineToArgvW rules and the program started with posix_spawn. Never
// through a shell (platform/process.h has the details):
//
//   base::LaunchOptions options;
//   options.wait = true;
//   base::Process p = base::LaunchProcess(u"\"/opt/x/tool\" -apply \"a b\"", options);
//   int code = 0;
//   if (p.IsValid() && p.WaitForExit(&code) && code == 0) { ... }
//   p.Close();
//
// Windows only: a batch file (".bat", ".cmd") is not started, since cmd.exe
// would read its arguments as shell text.
//
// POSIX only: a program that is a PE image (a file starting with "MZ") is
// started through the program named by SETUPMENDER_PE_RUNNER when that is set,
// as RUNNER IMAGE ARGS... (for example wine); directly otherwise.
//
// Exit codes are signed 32-bit values. A child that calls exit(n) gives n. On
// Windows the exit code is GetExitCodeProcess's 32-bit value as it is (a crash
// gives its exception code, 0xC0000005 is -1073741819). On POSIX a child killed
// by signal s gives 0xC0000000 | s, a negative number that no exit() value can
// equal (SIGKILL gives -1073741815, SIGSEGV -1073741813).
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <optional>
#include <string>

namespace base {

struct LaunchOptions {
  // Wait without a time limit until the child has ended before LaunchProcess
  // returns; WaitForExit then gives its exit code at once.
  bool wait = false;
  // Start the child's window hidden (STARTF_USESHOWWINDOW with SW_HIDE).
  // Windows only: a POSIX process has no window, so this has no effect there.
  bool start_hidden = false;
};

// What identifies a started child: its process handle (a HANDLE) on Windows,
// its pid on POSIX.
#ifdef _WIN32
using ProcessHandle = void*;
inline constexpr ProcessHandle kNullProcessHandle = nullptr;
#else
using ProcessHandle = pid_t;
inline constexpr ProcessHandle kNullProcessHandle = -1;
#endif

class Process {
 public:
  Process() = default;
  explicit Process(ProcessHandle handle) : handle_(handle) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Close(); }

  bool IsValid() const { return handle_ != kNullProcessHandle; }
  ProcessHandle Handle() const { return handle_; }

  // Waits without a time limit for the child to end (at once when it was
  // already waited for) and gives its exit code. False when the process is not
  // valid or cannot be waited for.
  bool WaitForExit(int* exit_code);

  // Closes the process handle (on POSIX forgets the child); a child still
  // running goes on running. The object is no longer valid afterwards.
  void Close();

 private:
  ProcessHandle handle_ = kNullProcessHandle;
  std::optional<int> exit_code_;  // once the child has been waited for
};

// Starts `command_line`; an invalid Process when it cannot be started (an
// empty command line, a program that does not exist or cannot be run, an
// image the system cannot execute).
Process LaunchProcess(const std::u16string& command_line, const LaunchOptions& options);

}  // namespace base
