// The POSIX side of the test helpers: folders, environment and child
// processes through the C library.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/test_support.h"

// POSIX leaves this declaration to the program; RunProgram copies the list from it.
extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/setupmender-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back write permission first so read-only fixtures can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Removing an entry needs write permission on the folder that holds it. The bits are added
    // before the iterator steps into a subfolder, so one that was unreadable can be listed too.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteExecutable(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  // WriteFile creates files without execute permission.
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path + " executable");
}

void WriteScriptProgram(const std::string& path, const std::string& body) {
  WriteExecutable(path, "#!/bin/sh\n" + body);
}

std::string HostPath(const std::string& path) { return path; }

bool UnderWine() { return false; }

void MakeSymlink(const std::string& target, const std::string& link) {
  std::filesystem::create_symlink(FsPath(target), FsPath(link));
}

std::string TestProgramDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

ScopedFileLock::ScopedFileLock(const std::string& path) {
  // An flock lock lasts until every copy of the descriptor is closed. Without O_CLOEXEC a child
  // process would inherit one and could keep the lock after this object is gone.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  int rc;
  // A signal can interrupt the wait; only other errors count as failure.
  while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    close(fd);
    throw std::runtime_error("cannot lock " + path);
  }
  handle_ = fd;
}

// Closing releases the lock. The file stays, so that later processes lock the same one.
ScopedFileLock::~ScopedFileLock() { close(static_cast<int>(handle_)); }

// Only the pointer `name` is kept, so the text must outlive the object.
ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // The value is copied before setenv, which may invalidate the pointer from getenv.
  if (const char* v = std::getenv(name)) saved_ = v;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_, saved_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

namespace {

std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  RunResult result;
  // Output goes to temporary files so a chatty child can never block on a pipe.
  char out_name[] = "/tmp/setupmender-run-out-XXXXXX";
  char err_name[] = "/tmp/setupmender-run-err-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot make output files");
  // With the names gone, the data lives only as long as the open descriptors, so nothing is left
  // behind even if the test crashes.
  unlink(out_name);
  unlink(err_name);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const std::string& add : env) {
    std::string name = add.substr(0, add.find('='));
    // Comparing with the "=" included keeps "PATH" from removing "PATHEXT=...". When `env` names a
    // variable twice, the last entry wins.
    std::erase_if(envs, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
    envs.push_back(add);
  }
  std::vector<char*> cargv, cenv;
  // These pointers refer into `argv` and `envs`, so neither may change before the spawn.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // When the start fails, exit_code keeps its initial -1.
  if (rc == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The child shared these descriptors' file offset, which now stands at the end of its output;
  // without the rewind Drain would read nothing.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  result.out = Drain(out_fd);
  result.err = Drain(err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

}  // namespace testing_support
