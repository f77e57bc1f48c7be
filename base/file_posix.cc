/*
 * Implements the file object and the delete and existence helpers on POSIX descriptors. The
 * constructor either stores an open descriptor or leaves it at -1 with a Windows error code, and
 * the later operations fail while it is -1. Reads and writes loop because one system call may move
 * fewer bytes than asked.
 */
#include "base/file.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_path.h"
#include "platform/win_error.h"

namespace base {

File::File(std::u16string_view path, uint32_t flags) {
  if (HasParentReference(path)) {
    error_ = platform::kErrorAccessDenied;
    return;
  }
  int oflag = O_CLOEXEC;
  if ((flags & FLAG_READ) && (flags & FLAG_WRITE)) oflag |= O_RDWR;
  else if (flags & FLAG_WRITE) oflag |= O_WRONLY;
  else oflag |= O_RDONLY;
  if (flags & FLAG_CREATE_ALWAYS) oflag |= O_CREAT | O_TRUNC;
  if (flags & FLAG_CREATE_NEW) oflag |= O_CREAT | O_EXCL | O_NOFOLLOW;
  // This refuses a link only as the last component; links among the folders before it are still
  // followed.
  if (flags & FLAG_HOLD) oflag |= O_NOFOLLOW;
  std::string native = ToNative(path);
  int fd = ::open(native.c_str(), oflag, 0644);
  if (fd < 0) {
    error_ = platform::LastWinError();
    return;
  }
  struct stat st {};
  // open(2) accepts a folder for reading, so the type is checked here, on the descriptor rather
  // than the path.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    error_ = platform::kErrorAccessDenied;
    ::close(fd);
    return;
  }
  handle_ = fd;
}

bool File::StillNamedBy(std::u16string_view path) const {
  struct stat opened {}, named {};
  // Device and inode together identify a file. lstat looks at the name itself, so a link to the
  // open file does not count as naming it.
  return IsValid() && fstat(handle_, &opened) == 0 && lstat(ToNative(path).c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int File::ReadAtCurrentPos(char* data, int size) {
  if (handle_ < 0 || size < 0) return -1;
  int total = 0;
  while (total < size) {
    ssize_t n = ::read(handle_, data + total, static_cast<size_t>(size - total));
    if (n < 0) {
      // A signal arrived before any byte was moved; the same call is simply repeated.
      if (errno == EINTR) continue;
      return total > 0 ? total : -1;
    }
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

int File::WriteAtCurrentPos(const char* data, int size) {
  if (handle_ < 0 || size < 0) return -1;
  int total = 0;
  while (total < size) {
    ssize_t n = ::write(handle_, data + total, static_cast<size_t>(size - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the failure stay in the file, although the count is lost.
      return -1;
    }
    total += static_cast<int>(n);
  }
  return total;
}

int64_t File::Seek(Whence whence, int64_t offset) {
  if (handle_ < 0) return -1;
  off_t r = ::lseek(handle_, static_cast<off_t>(offset), static_cast<int>(whence));
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t File::GetLength() const {
  struct stat st {};
  if (handle_ < 0 || fstat(handle_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void File::Close() {
  if (handle_ >= 0) {
    ::close(handle_);
    // Marks the object closed, so the destructor's own Close does nothing more.
    handle_ = -1;
  }
}

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // An entry that is already gone counts as removed; a nonzero result stops the walk.
  return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

bool DeleteFile(std::u16string_view path, bool recursive) {
  std::string native = ToNative(path);
  struct stat st {};
  // lstat does not follow links, so a link to a folder goes to unlink below and its target stays.
  if (lstat(native.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(native.c_str()) == 0;
  if (!recursive) return ::rmdir(native.c_str()) == 0;
  // FTW_DEPTH visits a folder after its contents, since only an empty one can be removed. FTW_PHYS
  // keeps the walk from following links.
  return nftw(native.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool PathExists(std::u16string_view path) {
  struct stat st {};
  // stat follows links, so one whose target is gone counts as missing.
  return stat(ToNative(path).c_str(), &st) == 0;
}

bool DirectoryExists(std::u16string_view path) {
  struct stat st {};
  return stat(ToNative(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace base
