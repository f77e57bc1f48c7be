// Starting child processes and waiting for their exit codes. On Windows the
// command line goes to CreateProcessW exactly as the caller built it; on POSIX
// it is split by the CommandLineToArgvW rules and the program is started with
// posix_spawn. Never through a shell.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line as CommandLineToArgvW does. Blanks and tabs separate
// arguments; leading ones are skipped, so an empty or all-blank text gives no
// arguments. The first argument, the program, ends at the next quotation mark
// when it starts with one (the next argument may follow the mark directly) and
// at the next blank or tab otherwise; backslashes and quotation marks have no
// other meaning in it. In later arguments a quotation mark switches quoting on
// or off (blanks inside quotes belong to the argument); 2n backslashes before a
// mark give n backslashes and the mark does its work, 2n+1 give n backslashes
// and a literal mark; other backslashes are literal. Inside quotes a doubled
// mark ("") gives one literal mark and ends the quoting; outside quotes it is
// an empty piece; three marks give a literal mark.
std::vector<std::u16string> SplitCommandLine(std::u16string_view command_line);

// `arg` in quotation marks, written so that SplitCommandLine gives it back as
// one argument (never as the program): a mark in it is escaped with a
// backslash and the backslashes before a mark, or before the closing mark,
// are doubled. Any other text comes out as it is between the two marks.
std::u16string QuoteArgument(std::u16string_view arg);

#ifdef _WIN32
// Windows only. Starts `command_line` with CreateProcessW: the program is the
// command line's first argument by the rules above (a name without a folder
// is looked up on PATH, with ".exe" added when it has no extension), and the
// child gets the whole command line unchanged. A batch file (".bat", ".cmd")
// is refused with ERROR_BAD_EXE_FORMAT: the system would run it through
// cmd.exe, which reads the arguments as shell text. It inherits this
// process's environment and current folder and no handle (bInheritHandles
// FALSE): a console program shares this process's console, and the system
// itself gives it its standard handles. With `hidden` its window starts hidden (SW_HIDE). The process
// handle (the caller closes it with CloseProcess), or nothing with a Windows
// error code in `error`.
std::optional<void*> StartProcess(std::u16string_view command_line, bool hidden, uint32_t* error);

// Waits without a time limit for the process to end and gives its exit code,
// the 32-bit value GetExitCodeProcess gives (an exception code such as
// 0xC0000005 stays as it is). False when the handle cannot be waited for.
bool WaitForProcess(void* process, int32_t* exit_code);

// Closes a handle StartProcess gave.
void CloseProcess(void* process);
#else
// POSIX only from here on.

// The environment variable naming the program that starts PE images.
inline constexpr char kPeRunnerVariable[] = "SETUPMENDER_PE_RUNNER";

// The program vector to start for `args` (program first, UTF-16): the program
// is found as execvp finds it (a name without "/" is searched on PATH) and
// must be an executable regular file. When it is a PE image (a readable file
// starting with "MZ") and SETUPMENDER_PE_RUNNER names a program, the vector is
// RUNNER IMAGE ARGS..., the runner found the same way and the image only
// needing to be a readable regular file. Nothing, with a Windows error code
// in `error`, when a program cannot be found or started.
std::optional<std::vector<std::string>> ResolveSpawnArgv(const std::vector<std::u16string>& args,
                                                         uint32_t* error);

// Starts `argv` (argv[0] an exact path) with this process's environment and
// current folder. The child inherits standard input, output and error and no
// other descriptor. The child's pid, or nothing with a Windows error code in
// `error`.
std::optional<pid_t> SpawnProcess(const std::vector<std::string>& argv, uint32_t* error);

// The exit code of a child killed by signal n: 0xC0000000 | n, the form of a
// Windows error status, so it is negative as a signed 32-bit value and never
// equals a code the child could pass to exit() (0 to 255). SIGKILL (9) gives
// 0xC0000009, that is -1073741815.
inline constexpr uint32_t kSignalExitBase = 0xC0000000u;

// The exit code for a waitpid status: the exit() value for a normal end,
// kSignalExitBase | signal for a child killed by a signal.
int32_t ExitCodeFromWaitStatus(int status);

// Waits without a time limit for the child to end and gives its exit code.
// False when the child cannot be waited for (not our child, already reaped).
bool WaitForProcess(pid_t pid, int32_t* exit_code);
#endif

}  // namespace platform
