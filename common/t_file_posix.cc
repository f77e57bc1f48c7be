/*
 * Carries out the file operations with POSIX calls on descriptors. Each call that takes a path
 * converts it to UTF-8 first, and a failed system call comes back as the Windows code for its
 * error. Reads and writes loop here, so interruptions and partial transfers are retried. A move is
 * a rename, or a copy and rename between file systems, followed by a sync of the target's folder.
 * Nothing is kept between calls: the caller owns the handle from Open until Close.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/t_file_os.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace t_file_os {
namespace {

std::string Native(const t_str& path) {
  return platform::Utf16ToUtf8(std::u16string_view(path.Text(), path.Length()));
}

// The open(2) flags of each mode: the creation and access of the file modes.
// POSIX has no sharing modes; the path lock is what serialises openers.
int ModeFlags(int mode) {
  switch (mode) {
    case 0: return O_RDONLY;
    case 1: return O_WRONLY | O_CREAT | O_TRUNC;
    case 2: return O_RDWR | O_CREAT;
    case 3: return O_WRONLY | O_CREAT | O_APPEND;
    case 5: return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    // Mode 4 lands here: without O_CREAT a missing file is an error and not a new file.
    default: return O_RDWR;
  }
}

// Makes a completed rename durable: the folder holding the new entry is synced.
uint32_t SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", because an empty folder name
  // cannot be opened.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::LastWinError();
  // Some file systems cannot sync a folder; their renames are as durable as they get.
  uint32_t error = fsync(fd) == 0 || errno == EINVAL ? platform::kErrorSuccess : platform::LastWinError();
  close(fd);
  return error;
}

// Writes all bytes to `fd`; the Windows error, or 0.
uint32_t WriteAll(int fd, const uint8_t* data, size_t count, size_t* written) {
  *written = 0;
  while (*written < count) {
    ssize_t n = write(fd, data + *written, count - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::LastWinError();
    // Stopping here still returns success, so callers must compare `*written` with their count.
    if (n == 0) break;
    *written += size_t(n);
  }
  return platform::kErrorSuccess;
}

// Copies `source` to a fresh file beside `target`, syncs it and renames it over
// the target, then removes the source: a move across file systems that never
// leaves a partial target.
uint32_t CopyThenRename(const std::string& source, const std::string& target) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return platform::LastWinError();
  struct stat st;
  if (fstat(in, &st) != 0) {
    // Taken before close, which may change errno.
    uint32_t e = platform::LastWinError();
    close(in);
    return e;
  }
  // The copy sits in the target's own folder, so the final rename stays within one file system.
  // mkostemp replaces the six X in place.
  std::string temp = target + ".tvmove-XXXXXX";
  int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    uint32_t e = platform::LastWinError();
    close(in);
    return e;
  }
  uint32_t error = platform::kErrorSuccess;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = platform::LastWinError();
    if (n <= 0) break;
    size_t written;
    error = WriteAll(out, buffer, size_t(n), &written);
    if (error == platform::kErrorSuccess && written != size_t(n)) error = platform::kErrorDiskFull;
    if (error != platform::kErrorSuccess) break;
  }
  // mkostemp creates the file with mode 0600, so the source's permission bits are put back before
  // the file gets its final name.
  if (error == platform::kErrorSuccess && fchmod(out, st.st_mode & 07777) != 0) error = platform::LastWinError();
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (error == platform::kErrorSuccess && fsync(out) != 0) error = platform::LastWinError();
  close(in);
  // close can still report a failed write; an earlier error takes precedence.
  if (close(out) != 0 && error == platform::kErrorSuccess) error = platform::LastWinError();
  if (error == platform::kErrorSuccess && rename(temp.c_str(), target.c_str()) != 0) error = platform::LastWinError();
  if (error != platform::kErrorSuccess) {
    unlink(temp.c_str());
    return error;
  }
  // Removed only once the target is in place, so a failure above leaves the source intact.
  unlink(source.c_str());
  return platform::kErrorSuccess;
}

}  // namespace

uint32_t Open(const t_str& path, int mode, t_osHandle* handle) {
  int fd = open(Native(path).c_str(), ModeFlags(mode) | O_CLOEXEC, 0666);
  if (fd < 0) return platform::LastWinError();
  struct stat st;
  // O_RDONLY opens a folder without error, so the type has to be checked on the descriptor.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // A folder is not a file to read, as on Windows.
    close(fd);
    return platform::kErrorAccessDenied;
  }
  *handle = fd;
  return platform::kErrorSuccess;
}

void Close(t_osHandle handle) { close(handle); }

uint32_t Size(t_osHandle handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return 0;
  return st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size);
}

uint32_t Read(t_osHandle handle, void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  while (*done < count) {
    ssize_t n = read(handle, static_cast<uint8_t*>(buffer) + *done, count - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::LastWinError();
    // End of file is a success with `*done` below `count`.
    if (n == 0) break;
    *done += uint32_t(n);
  }
  return platform::kErrorSuccess;
}

uint32_t Seek(t_osHandle handle, uint32_t offset) {
  // lseek accepts an offset past the end, so a limit at the file's size is up to the caller.
  return lseek(handle, off_t(offset), SEEK_SET) < 0 ? platform::LastWinError() : platform::kErrorSuccess;
}

uint32_t Write(t_osHandle handle, const void* data, uint32_t count, uint32_t* done) {
  size_t written = 0;
  uint32_t error = WriteAll(handle, static_cast<const uint8_t*>(data), count, &written);
  *done = uint32_t(written);
  return error;
}

uint32_t Sync(t_osHandle handle) { return fsync(handle) == 0 ? platform::kErrorSuccess : platform::LastWinError(); }

void ClearReadOnly(const t_str& path) {
  const std::string native = Native(path);
  struct stat st;
  // Mode 0444 becomes 0644: only the owner's write bit is added.
  if (stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR);
  }
}

bool IsFile(const t_str& path) {
  struct stat st;
  // lstat does not follow links, so a link counts as a file even when it points to a folder or to
  // nothing.
  return lstat(Native(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsLink(const t_str& path) {
  struct stat st;
  return lstat(Native(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

uint32_t CreateFolder(const t_str& path) {
  return mkdir(Native(path).c_str(), 0777) == 0 ? platform::kErrorSuccess : platform::LastWinError();
}

uint32_t DeleteFile(const t_str& path) {
  return unlink(Native(path).c_str()) == 0 ? platform::kErrorSuccess : platform::LastWinError();
}

uint32_t MoveFile(const t_str& source, const t_str& target) {
  const std::string from = Native(source), to = Native(target);
  uint32_t error = platform::kErrorSuccess;
  if (rename(from.c_str(), to.c_str()) != 0) {
    error = errno == EXDEV ? CopyThenRename(from, to) : platform::LastWinError();
  }
  // An error from this sync is reported although the rename has already happened.
  if (error == platform::kErrorSuccess) error = SyncFolderOf(to);
  return error;
}

}  // namespace t_file_os
