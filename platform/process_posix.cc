#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/text.h"
#include "platform/win_error.h"

extern char** environ;

namespace platform {
namespace {

// Whether `path` is a regular file this process may read (R_OK) or run (X_OK).
// `error` gets the reason when it is not.
bool IsUsableFile(const std::string& path, int mode, uint32_t* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = LastWinError();
    return false;
  }
  if (!S_ISREG(st.st_mode) || access(path.c_str(), mode) != 0) {
    *error = kErrorAccessDenied;
    return false;
  }
  return true;
}

// The path of the program `name` as execvp would find it: as given when it
// holds a "/", else the first usable file in a folder of PATH (an empty entry
// meaning the current folder).
std::optional<std::string> FindProgram(const std::string& name, int mode, uint32_t* error) {
  *error = kErrorFileNotFound;
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (IsUsableFile(name, mode, error)) return name;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  const std::string search = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  uint32_t first_error = kErrorFileNotFound;
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    uint32_t err = 0;
    if (IsUsableFile(candidate, mode, &err)) return candidate;
    // A file that is there but cannot be used explains the failure better
    // than the folders that do not hold it.
    if (err != kErrorFileNotFound && err != kErrorPathNotFound) first_error = err;
    start = end + 1;
  }
  *error = first_error;
  return std::nullopt;
}

bool StartsWithMz(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[2];
  ssize_t n;
  do {
    n = read(fd, magic, sizeof magic);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

}  // namespace

std::optional<std::vector<std::string>> ResolveSpawnArgv(const std::vector<std::u16string>& args,
                                                         uint32_t* error) {
  *error = kErrorFileNotFound;
  if (args.empty()) return std::nullopt;
  std::vector<std::string> argv;
  for (const std::u16string& arg : args) {
    if (arg.find(u'\0') != std::u16string::npos) {
      *error = kErrorInvalidParameter;
      return std::nullopt;
    }
    argv.push_back(Utf16ToUtf8(arg));
  }

  const char* runner = std::getenv(kPeRunnerVariable);
  if (runner && *runner) {
    uint32_t ignored = 0;
    std::optional<std::string> image = FindProgram(argv[0], R_OK, &ignored);
    if (image && StartsWithMz(*image)) {
      std::optional<std::string> runner_path = FindProgram(runner, X_OK, error);
      if (!runner_path) return std::nullopt;
      argv[0] = *image;
      argv.insert(argv.begin(), *runner_path);
      return argv;
    }
  }
  std::optional<std::string> program = FindProgram(argv[0], X_OK, error);
  if (!program) return std::nullopt;
  argv[0] = *program;
  return argv;
}

std::optional<pid_t> SpawnProcess(const std::vector<std::string>& argv, uint32_t* error) {
  *error = kErrorFileNotFound;
  if (argv.empty()) return std::nullopt;
  std::vector<char*> c_argv;
  for (const std::string& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Only the standard streams pass to the child, and it starts with default
  // signal handling and nothing blocked, whatever this process set up.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, c_argv[0], &actions, &attr, c_argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc == ENOEXEC ? kErrorBadExeFormat : WinErrorFromErrno(rc);
    return std::nullopt;
  }
  *error = kErrorSuccess;
  return pid;
}

int32_t ExitCodeFromWaitStatus(int status) {
  if (WIFSIGNALED(status)) {
    return static_cast<int32_t>(kSignalExitBase | static_cast<uint32_t>(WTERMSIG(status)));
  }
  return WEXITSTATUS(status);
}

bool WaitForProcess(pid_t pid, int32_t* exit_code) {
  if (pid <= 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return false;
  *exit_code = ExitCodeFromWaitStatus(status);
  return true;
}

}  // namespace platform
