/*
 * Runs one child program to its end with its output in a log file and hands back the exit code.
 * The arguments are first resolved to a real argv, then a list of file actions sets up the child's
 * descriptors, and the calling thread blocks until the child ends. A nonzero exit code is still a
 * result; an empty one means the child could not be started or waited for.
 */
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "platform/process.h"
#include "platform/text.h"
#include "tools/admin/logged_child.h"

extern char** environ;

namespace admin {

std::optional<int> RunLogged(const std::vector<std::string>& args, const std::string& log_path) {
  std::vector<std::u16string> wide;
  for (const std::string& arg : args) wide.push_back(platform::Utf8ToUtf16(arg));
  uint32_t error = 0;
  // The program is found as the tool's own launches find it, PE runner included.
  std::optional<std::vector<std::string>> argv = platform::ResolveSpawnArgv(wide, &error);
  if (!argv) {
    std::ofstream(log_path) << "cannot start " << (args.empty() ? "" : args[0]) << ": system error " << error
                            << "\n";
    return std::nullopt;
  }
  std::vector<char*> c_argv;
  // These pointers borrow the strings inside `argv`, which must stay alive and unchanged until
  // posix_spawn returns.
  for (std::string& arg : *argv) c_argv.push_back(arg.data());
  c_argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so stdout is already the log here. Sharing that one open
  // file gives both streams one write position; opening the log twice would let them overwrite
  // each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so `rc` is reported and not `errno`.
  if (rc != 0) {
    std::ofstream(log_path) << "cannot start " << c_argv[0] << ": errno " << rc << "\n";
    return std::nullopt;
  }
  int32_t code = 0;
  if (!platform::WaitForProcess(pid, &code)) return std::nullopt;
  return code;
}

}  // namespace admin
