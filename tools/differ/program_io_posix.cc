/*
 * Maps input files read-only and replaces an output file by way of a temporary sibling. An output
 * goes through its constructor, Write and Commit in that order; a failure before the rename
 * removes the sibling, and one after it leaves the new file in place. The sibling's name is also
 * held in g_temp_path, which the signal handler reads, so the handler knows of one output at a
 * time.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/differ/program_io.h"

namespace differ {
namespace {

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The temporary file being written, removed when a signal ends the program.
char g_temp_path[4096];

// Raising the signal again under its default action ends the process as killed by that signal,
// which is what a waiting parent then sees.
void RemoveTempAndExit(int sig) {
  if (g_temp_path[0]) unlink(g_temp_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void RestrictLibrarySearch() {}

std::vector<std::filesystem::path> ProgramArguments(int argc, char** argv) {
  std::vector<std::filesystem::path> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::string PathText(const std::filesystem::path& path) { return path.native(); }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

InputFile::InputFile(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoFailure(SystemError("cannot open", path));
  struct stat st {};
  // Opening a directory for reading succeeds, so the type has to be checked here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw IoFailure("not a regular file: " + path.native());
  }
  size_ = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero; an empty file keeps data_ null and bytes() gives an empty span.
  if (size_ > 0) {
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      close(fd);
      throw IoFailure(SystemError("cannot read", path));
    }
    data_ = static_cast<const uint8_t*>(p);
    madvise(p, size_, MADV_WILLNEED);
  }
  // The mapping outlives the descriptor.
  close(fd);
}

InputFile::~InputFile() {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
}

void InputFile::ReleasePages() const {
  // The mapping is private and never written, so its pages are the file's.
  if (data_) madvise(const_cast<uint8_t*>(data_), size_, MADV_DONTNEED);
}

void RemovePartialOutputOnInterrupt() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, RemoveTempAndExit);
}

OutputFile::OutputFile(const std::filesystem::path& target) : path_(target) {
  std::string temp = target.native() + ".partial-XXXXXX";
  if (temp.size() >= sizeof(g_temp_path)) throw IoFailure("path too long: " + target.native());

  // An interrupt between creating the file and recording its name would leave the file behind, so
  // the signals wait until both are done.
  sigset_t block, previous;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &previous);
  fd_ = mkstemp(temp.data());
  if (fd_ >= 0) std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd_ < 0) throw IoFailure(SystemError("cannot create a file beside", target.native()));
  temp_ = temp;
  // mkstemp creates the file for the owner only; give it the mode an ordinary
  // new file gets.
  mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022 the mode becomes 0644. The destructor does not run when a constructor
  // throws, so Fail has to remove the file.
  if (fchmod(fd_, 0666 & ~mask) != 0) Fail(SystemError("cannot set the mode of", temp));
}

OutputFile::~OutputFile() {
  if (committed_) return;
  if (fd_ >= 0) close(fd_);
  unlink(temp_.c_str());
  g_temp_path[0] = '\0';
}

void OutputFile::Fail(const std::string& message) {
  int saved = errno;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  unlink(temp_.c_str());
  g_temp_path[0] = '\0';
  committed_ = true;  // nothing left to remove
  errno = saved;
  throw IoFailure(message);
}

void OutputFile::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd_, data.data() + done, data.size() - done);
    // A short write only advances `done`; an interrupted one that wrote nothing is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(SystemError("cannot write", temp_.native()));
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before Commit renames the file, or a crash could leave the final name
  // on incomplete content.
  if (fsync(fd_) != 0) Fail(SystemError("cannot flush", temp_.native()));
}

void OutputFile::Commit() {
  const std::string& path = path_.native();
  if (close(fd_) != 0) {
    fd_ = -1;
    Fail(SystemError("cannot write", temp_.native()));
  }
  // Cleared so that Fail does not close the same descriptor number twice.
  fd_ = -1;
  if (rename(temp_.c_str(), path.c_str()) != 0) Fail(SystemError("cannot replace", path));
  committed_ = true;
  g_temp_path[0] = '\0';
  // The rename is a change to the folder, which needs its own flush: "a/b" gives "a", "/b" gives
  // "/", and "b" gives ".".
  std::string dir = ".";
  if (size_t slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || fsync(dir_fd) != 0) {
    if (dir_fd >= 0) close(dir_fd);
    throw IoFailure(SystemError("cannot flush the folder of", path));
  }
  close(dir_fd);
}

void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> data) {
  OutputFile out(path);
  out.Write(data);
  out.Commit();
}

}  // namespace differ
