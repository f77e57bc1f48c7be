#include "tests/support/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/setupmender-test-XXXXXX";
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
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const { return path_ + "/" + name; }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

void WriteExecutable(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path + " executable");
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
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

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

static std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string ToolDir() { return EnvOr("SETUPMENDER_TOOL_DIR", "build/bin"); }
std::string SourceDir() { return EnvOr("SETUPMENDER_SOURCE_DIR", "."); }

std::string BuildInstaller(const std::string& work_dir, const std::string& script,
                           const std::string& out_path) {
  std::string script_path = work_dir + "/installer.nsi";
  WriteFile(script_path, script);
  RunResult r = RunProgram({"makensis", "-V2", "-DOUTFILE=" + out_path, script_path});
  if (r.exit_code == 0 && FileExists(out_path)) return std::string();
  return "makensis failed (" + std::to_string(r.exit_code) + "):\n" + r.out + r.err;
}

namespace {

bool AllDigits(const std::string& s, size_t pos, size_t count) {
  if (pos + count > s.size()) return false;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::string ParseErrorLine(const std::string& line) {
  // "[MMDD/HHMMSS.mmm" then ":ERROR:"
  const std::string kTag = ":ERROR:";
  bool stamp = line.size() > 16 && line[0] == '[' && AllDigits(line, 1, 4) && line[5] == '/' &&
               AllDigits(line, 6, 6) && line[12] == '.' && AllDigits(line, 13, 3);
  if (!stamp || line.compare(16, kTag.size(), kTag) != 0) return line;
  size_t file_start = 16 + kTag.size();
  size_t open = line.find('(', file_start);
  size_t close = line.find(")] ", file_start);
  if (open == std::string::npos || close == std::string::npos || open > close ||
      close == open + 1 || !AllDigits(line, open + 1, close - open - 1)) {
    return line;
  }
  return line.substr(file_start, open - file_start) + ": " + line.substr(close + 3);
}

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

std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    out.push_back(ParseErrorLine(err.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  RunResult result;
  // Output goes to temporary files so a chatty child can never block on a pipe.
  char out_name[] = "/tmp/setupmender-run-out-XXXXXX";
  char err_name[] = "/tmp/setupmender-run-err-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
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
    std::erase_if(envs, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
    envs.push_back(add);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  result.out = Drain(out_fd);
  result.err = Drain(err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

}  // namespace testing_support
