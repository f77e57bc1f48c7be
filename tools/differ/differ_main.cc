// The differ: "-gen OLD NEW PATCH" writes a patch that turns OLD into NEW;
// "-apply OLD PATCH NEW" rebuilds NEW from OLD and the patch. Exit status 0 on
// success, 1 when the operation failed, 2 on a usage error; every failure is
// one line on standard error.
//
// Output files are written to a temporary sibling, flushed to disk and renamed
// into place, so the output path never holds a partial file.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/differ/patch_format.h"

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A whole input file, mapped read-only: the differ reads its inputs from
// start to end and the old file at random, without copying them.
class InputFile {
 public:
  explicit InputFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(SystemError("cannot open", path));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      throw Failure("not a regular file: " + path);
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        close(fd);
        throw Failure(SystemError("cannot read", path));
      }
      data_ = static_cast<const uint8_t*>(p);
      madvise(p, size_, MADV_WILLNEED);
    }
    close(fd);
  }
  ~InputFile() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The temporary file being written, removed when a signal ends the program.
char g_temp_path[4096];

void RemoveTempAndExit(int sig) {
  if (g_temp_path[0]) unlink(g_temp_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

void WriteFileAtomically(const std::string& path, std::span<const uint8_t> data) {
  std::string dir = ".";
  if (size_t slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string temp = path + ".partial-XXXXXX";
  if (temp.size() >= sizeof(g_temp_path)) throw Failure("path too long: " + path);

  sigset_t block, previous;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &previous);
  int fd = mkstemp(temp.data());
  if (fd >= 0) std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) throw Failure(SystemError("cannot create a file beside", path));

  auto fail = [&](const std::string& message) {
    int saved = errno;
    close(fd);
    unlink(temp.c_str());
    g_temp_path[0] = '\0';
    errno = saved;
    throw Failure(message);
  };
  // mkstemp creates the file for the owner only; give it the mode an ordinary
  // new file gets.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) fail(SystemError("cannot set the mode of", temp));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(SystemError("cannot write", temp));
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) fail(SystemError("cannot flush", temp));
  if (close(fd) != 0) {
    fd = -1;
    fail(SystemError("cannot write", temp));
  }
  fd = -1;
  if (rename(temp.c_str(), path.c_str()) != 0) fail(SystemError("cannot replace", path));
  g_temp_path[0] = '\0';
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || fsync(dir_fd) != 0) {
    if (dir_fd >= 0) close(dir_fd);
    throw Failure(SystemError("cannot flush the folder of", path));
  }
  close(dir_fd);
}

void Generate(const std::string& old_path, const std::string& new_path, const std::string& patch_path) {
  InputFile old_file(old_path);
  InputFile new_file(new_path);
  std::vector<uint8_t> patch = differ::MakePatch(old_file.bytes(), new_file.bytes());
  WriteFileAtomically(patch_path, patch);
}

void Apply(const std::string& old_path, const std::string& patch_path, const std::string& new_path) {
  differ::PatchHeader header;
  differ::DeltaStreams streams;
  std::string error;
  {
    InputFile patch(patch_path);
    if (!differ::ReadPatch(patch.bytes(), &header, &streams, &error)) throw Failure(patch_path + ": " + error);
  }
  std::vector<uint8_t> new_data;
  {
    InputFile old_file(old_path);
    if (!differ::RebuildNewFile(header, streams, old_file.bytes(), &new_data, &error)) {
      throw Failure(patch_path + ": " + error);
    }
  }
  streams = {};
  WriteFileAtomically(new_path, new_data);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "courgette";
  if (const char* slash = std::strrchr(program, '/')) program = slash + 1;
  std::string mode = argc > 1 ? argv[1] : "";
  if (argc != 5 || (mode != "-gen" && mode != "-apply")) {
    std::fprintf(stderr, "usage: %s -gen OLD NEW PATCH | -apply OLD PATCH NEW\n", program);
    return 2;
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, RemoveTempAndExit);
  try {
    if (mode == "-gen") {
      Generate(argv[2], argv[3], argv[4]);
    } else {
      Apply(argv[2], argv[3], argv[4]);
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: not enough memory\n", program);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
  return 0;
}
