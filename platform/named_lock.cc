#include "platform/named_lock.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {

// One lock of this process. `owner` is the thread that holds it or is taking
// the file lock for it; `count` its recursion depth once held. The lock file
// records the holder's process id while it is held, so a waiter that finds an
// id there knows the holder ended without releasing.
struct NamedLock::State {
  int fd = -1;  // -1 for a lock of this process alone
  pid_t pid = getpid();
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id owner;
  uint32_t count = 0;

  ~State() {
    if (fd >= 0) close(fd);
  }
};

namespace {

constexpr size_t kMaxPlainName = 160;

uint32_t CheckPrivateDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return LastWinError();
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return LastWinError();
  // Another user's folder, a link or an open folder would let others take or
  // fake the user's locks.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

// Handles of one process on one name share one state; a child made by fork
// opens its own states instead of sharing its parent's lock file descriptions.
class Table {
 public:
  std::shared_ptr<NamedLock::State> Find(const std::string& file) {
    auto it = states_.find(file);
    if (it == states_.end()) return nullptr;
    std::shared_ptr<NamedLock::State> s = it->second.lock();
    return s && s->pid == getpid() ? s : nullptr;
  }
  void Put(const std::string& file, const std::shared_ptr<NamedLock::State>& s) { states_[file] = s; }
  std::mutex mu;

 private:
  std::map<std::string, std::weak_ptr<NamedLock::State>> states_;
};

Table& Locks() {
  static Table* t = new Table;
  return *t;
}

}  // namespace

uint32_t LockDirectory(std::string* out) {
  std::string dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    dir = std::string(runtime) + "/setupmender-locks";
  } else {
    dir = "/tmp/setupmender-locks-" + std::to_string(geteuid());
  }
  uint32_t e = CheckPrivateDir(dir);
  if (e == kErrorSuccess) *out = dir;
  return e;
}

std::string LockFileName(std::u16string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string utf8 = Utf16ToUtf8(name);
  std::string file;
  for (unsigned char c : utf8) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      file.push_back(char(c));
    } else {
      file += '%';
      file.push_back(kHex[c >> 4]);
      file.push_back(kHex[c & 15]);
    }
  }
  if (file.size() > kMaxPlainName) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), digest);
    file.resize(kMaxPlainName - 2 * SHA256_DIGEST_LENGTH - 1);
    file += '~';
    for (unsigned char b : digest) {
      file.push_back(kHex[b >> 4]);
      file.push_back(kHex[b & 15]);
    }
  }
  return file + ".lock";
}

NamedLock::NamedLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
NamedLock::~NamedLock() = default;

uint32_t NamedLock::Open(std::u16string_view name, std::unique_ptr<NamedLock>* out) {
  if (name.empty()) {
    out->reset(new NamedLock(std::make_shared<State>()));
    return kErrorSuccess;
  }
  std::string dir;
  if (uint32_t e = LockDirectory(&dir); e != kErrorSuccess) return e;
  std::string file = LockFileName(name);
  Table& table = Locks();
  std::lock_guard<std::mutex> lock(table.mu);
  std::shared_ptr<State> state = table.Find(file);
  if (!state) {
    int fd = open((dir + "/" + file).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return LastWinError();
    state = std::make_shared<State>();
    state->fd = fd;
    table.Put(file, state);
  }
  out->reset(new NamedLock(std::move(state)));
  return kErrorSuccess;
}

uint32_t NamedLock::Acquire(bool* abandoned) {
  *abandoned = false;
  State& s = *state_;
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.owner == me) {
    ++s.count;
    return kErrorSuccess;
  }
  s.cv.wait(lock, [&] { return s.owner == std::thread::id(); });
  s.owner = me;
  if (s.fd >= 0) {
    // Other threads of this process now wait on the condition; only this one
    // waits for the file lock, without holding the state's mutex.
    lock.unlock();
    int rc;
    do {
      rc = flock(s.fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    uint32_t error = rc == 0 ? kErrorSuccess : LastWinError();
    if (error == kErrorSuccess) {
      char previous[32];
      *abandoned = pread(s.fd, previous, sizeof(previous), 0) > 0;
      std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(s.fd, 0) != 0 || pwrite(s.fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        error = LastWinError();
        flock(s.fd, LOCK_UN);
      }
    }
    lock.lock();
    if (error != kErrorSuccess) {
      s.owner = std::thread::id();
      s.cv.notify_one();
      return error;
    }
  }
  s.count = 1;
  return kErrorSuccess;
}

uint32_t NamedLock::Release() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.owner != std::this_thread::get_id() || s.count == 0) return kErrorNotOwner;
  if (--s.count > 0) return kErrorSuccess;
  if (s.fd >= 0) {
    // An empty file tells the next holder the lock was released properly; if
    // emptying fails the next holder is merely told it was abandoned.
    [[maybe_unused]] int emptied = ftruncate(s.fd, 0);
    flock(s.fd, LOCK_UN);
  }
  s.owner = std::thread::id();
  s.cv.notify_one();
  return kErrorSuccess;
}

}  // namespace platform
