#include "common/t_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/allocator.h"
#include "common/t_access.h"
#include "common/t_path.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

using Bytes = common::allocator<uint8_t>;

std::string Native(const t_str& path) {
  return platform::Utf16ToUtf8(std::u16string_view(path.Text(), path.Length()));
}

// The open(2) flags of each mode: the creation and access of the file modes.
bool ModeFlags(int mode, int* flags) {
  switch (mode) {
    case kFileRead: *flags = O_RDONLY; return true;
    case kFileCreate: *flags = O_WRONLY | O_CREAT | O_TRUNC; return true;
    case kFileOpenAlways: *flags = O_RDWR | O_CREAT; return true;
    case kFileAppend: *flags = O_WRONLY | O_CREAT | O_APPEND; return true;
    case kFileReadWrite: *flags = O_RDWR; return true;
    default: return false;
  }
}

// The file name part of a path contains ".exe" (such files get no label).
bool NameHasExe(const t_str& path) {
  const char16_t* text = path.Text();
  uint32_t start = path.Length();
  while (start > 0 && text[start - 1] != u'/') --start;
  return FindNoCase(text + start, path.Length() - start, u".exe") != nullptr;
}

// "message：" CR LF, four spaces, an ideographic space, a space and the path.
void AddPathEntry(t_errorChain& chain, const char16_t* message, const t_str& path) {
  t_str& entry = chain.AddEntry();
  entry.Append(message);
  entry.Append(u"：\r\n    \u3000 ");
  entry.Append(path);
}

bool IsRoot(const t_str& path) { return path.Length() == 1 && path.Text()[0] == u'/'; }

// Makes a completed rename durable: the folder holding the new entry is synced.
uint32_t SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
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
    uint32_t e = platform::LastWinError();
    close(in);
    return e;
  }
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
  if (error == platform::kErrorSuccess && fchmod(out, st.st_mode & 07777) != 0) error = platform::LastWinError();
  if (error == platform::kErrorSuccess && fsync(out) != 0) error = platform::LastWinError();
  close(in);
  if (close(out) != 0 && error == platform::kErrorSuccess) error = platform::LastWinError();
  if (error == platform::kErrorSuccess && rename(temp.c_str(), target.c_str()) != 0) error = platform::LastWinError();
  if (error != platform::kErrorSuccess) {
    unlink(temp.c_str());
    return error;
  }
  unlink(source.c_str());
  return platform::kErrorSuccess;
}

}  // namespace

// ---- t_file ----

t_file::t_file() = default;

t_file::~t_file() { Close(); }

bool t_file::Open(t_errorChain& chain, const t_str& path, int mode) {
  // An object is opened on one path; a second open first lets go of the first file.
  if (IsOpen()) Close();
  if (!path_lock_.CreateForPath(chain, path) || !path_lock_.Lock(chain)) {
    chain.AddEntry().Append(u"打开文件失败");
    return false;
  }
  lock_holder_.Hold(&path_lock_);
  mode_ = mode;
  int flags = 0;
  if (!ModeFlags(mode, &flags)) {
    chain.AddEntry().Format(u"文件模式不识别：%d", mode);
    chain.AddEntry().Format(u"打开文件失败：%s", path);
    return false;
  }
  const std::string native = Native(path);
  uint32_t error = platform::kErrorSuccess;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    int fd = open(native.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder is not a file to read, as on Windows.
        close(fd);
        error = platform::kErrorAccessDenied;
        break;
      }
      fd_ = fd;
      path_.Assign(path);
      return true;
    }
    error = platform::LastWinError();
    if (error != platform::kErrorAccessDenied || attempt == 3) break;
    t_path::ClearReadOnly(path);
  }
  chain.AddSystemError(error);
  chain.AddEntry().Format(u"打开文件失败：%s", path);
  return false;
}

void t_file::Close() {
  if (fd_ >= 0) {
    // A written file is opened up to the product's other processes (results
    // ignored: the file keeps its rights when this fails).
    if (mode_ != kFileRead) {
      SetPermissiveAclByHandle(fd_);
      if (!NameHasExe(path_)) LabelLowByHandle(fd_);
    }
    close(fd_);
    fd_ = -1;
  }
  path_.Clear();
  lock_holder_.Unlock();
}

// ---- t_fileRead ----

bool t_fileRead::Open(t_errorChain& chain, const t_str& path) {
  size_ = 0;
  position_ = 0;
  if (!t_file::Open(chain, path, kFileRead)) return false;
  struct stat st;
  if (fstat(fd_, &st) == 0) size_ = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size);
  return true;
}

bool t_fileRead::Read(t_errorChain& chain, void* buffer, uint32_t count) {
  if (count == 0) return true;
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = read(fd_, static_cast<uint8_t*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      chain.AddSystemError(platform::LastWinError());
      chain.AddEntry().Format(u"读文件错误：%s", path_);
      return false;
    }
    if (n == 0) break;
    done += uint32_t(n);
  }
  if (done == 0) {
    chain.AddEntry().Format(u"读文件错误[文件已经结束]：%s", path_);
    return false;
  }
  if (done < count) return chain.Fail(u"数据不足[预期读取%u字节，实际读取%u字节]：%s", count, done, path_);
  position_ += count;
  return true;
}

bool t_fileRead::Seek(t_errorChain& chain, uint32_t offset) {
  if (offset > size_) return chain.Fail(u"Seek失败[超过文件尾]：%s", path_);
  if (lseek(fd_, off_t(offset), SEEK_SET) < 0) {
    return chain.Fail(u"文件Seek错误[%u]：%s", platform::LastWinError(), path_);
  }
  position_ = offset;
  return true;
}

// ---- t_fileWrite ----

bool t_fileWrite::Write(t_errorChain& chain, const void* data, uint32_t count) {
  size_t written = 0;
  uint32_t error = WriteAll(fd_, static_cast<const uint8_t*>(data), count, &written);
  if (error != platform::kErrorSuccess) {
    chain.AddSystemError(error);
    chain.AddEntry().Format(u"写文件错误：%s", path_);
    return false;
  }
  if (written < count) {
    chain.AddEntry().Format(u"写数据不充分[预期写%d字节，实际写%d字节]：%s", count, uint32_t(written), path_);
    return false;
  }
  return true;
}

bool t_fileWrite::Sync(t_errorChain& chain) {
  if (fsync(fd_) == 0) return true;
  chain.AddSystemError(platform::LastWinError());
  chain.AddEntry().Format(u"写文件错误：%s", path_);
  return false;
}

// ---- t_fileBufWrite ----

t_fileBufWrite::t_fileBufWrite() {
  data_ = Bytes::Allocate(kInitialCapacity);
  capacity_ = data_ ? kInitialCapacity : 0;
}

t_fileBufWrite::~t_fileBufWrite() { Free(); }

void t_fileBufWrite::Free() {
  Bytes::Deallocate(data_);
  data_ = nullptr;
  capacity_ = size_ = position_ = 0;
}

bool t_fileBufWrite::Write(t_errorChain& chain, const void* data, uint32_t count) {
  const uint64_t end = uint64_t(position_) + count;
  if (end > capacity_) {
    // An emptied writer (after SaveTo) starts again from the initial block.
    uint64_t capacity = capacity_ ? capacity_ : kInitialCapacity;
    while (capacity < end) capacity *= 2;
    if (capacity > kMaxCapacity) {
      chain.AddEntry().Format(u"写文件失败：数据量太大: %u字节", uint64_t(end));
      chain.AddEntry().Append(u"写文件失败");
      return false;
    }
    uint8_t* grown = Bytes::Reallocate(data_, size_t(capacity));
    if (!grown) {
      chain.AddEntry().Append(u"内存分配失败");
      chain.AddEntry().Append(u"写文件失败");
      return false;
    }
    data_ = grown;
    capacity_ = uint32_t(capacity);
  }
  if (count) std::memcpy(data_ + position_, data, count);
  position_ = uint32_t(end);
  if (position_ > size_) size_ = position_;
  return true;
}

bool t_fileBufWrite::Read(t_errorChain& chain, void* buffer, uint32_t count) {
  const uint64_t end = uint64_t(position_) + count;
  if (end > size_) return chain.Fail(u"读文件越界: %u字节", end);
  if (count) std::memcpy(buffer, data_ + position_, count);
  position_ = uint32_t(end);
  return true;
}

bool t_fileBufWrite::SaveTo(t_errorChain& chain, const t_str& target) {
  t_str temp(target);
  temp.AppendPath(t_str(u".tvbak"));
  t_path::ClearReadOnly(temp);
  {
    t_fileWrite file;
    if (!file.Open(chain, temp, kFileCreate)) {
      chain.AddEntry().Append(u"写文件失败");
      return false;
    }
    // The data must be on the disk before the move makes it the target.
    if (!file.Write(chain, data_, size_) || !file.Sync(chain)) {
      chain.AddEntry().Append(u"写文件失败 - 数据");
      return false;
    }
    file.Close();
  }
  struct stat st;
  if (stat(Native(temp).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    chain.AddEntry().Append(u"写文件失败 - 保存");
    return false;
  }
  if (!t_path::MoveFile(chain, temp, target)) {
    chain.AddEntry().Append(u"写文件失败");
    return false;
  }
  Free();
  return true;
}

// ---- t_fileTextWrite ----

t_fileTextWrite::t_fileTextWrite(uint32_t capacity_bytes) {
  data_ = Bytes::Allocate(capacity_bytes);
  capacity_ = data_ ? capacity_bytes : 0;
  out_of_memory_ = !data_ && capacity_bytes;
}

t_fileTextWrite::~t_fileTextWrite() { Bytes::Deallocate(data_); }

bool t_fileTextWrite::Grow(uint32_t capacity) {
  uint8_t* grown = Bytes::Reallocate(data_, capacity);
  if (!grown) {
    out_of_memory_ = true;
    return false;
  }
  data_ = grown;
  capacity_ = capacity;
  return true;
}

void t_fileTextWrite::Put(char16_t c) {
  std::memcpy(data_ + length_, &c, 2);
  length_ += 2;
}

t_fileTextWrite& t_fileTextWrite::Append(const char16_t* text) {
  if (!text || out_of_memory_) return *this;
  for (const char16_t* p = text; *p; ++p) {
    if (*p == u'\r' || *p == u'\n') {
      // A pair of different break characters is one line break.
      if ((p[1] == u'\r' || p[1] == u'\n') && p[1] != *p) ++p;
      if (capacity_ < length_ + 4 && !Grow(2 * length_ + 8)) return *this;
      Put(u'\r');
      Put(u'\n');
    } else {
      if (capacity_ < length_ + 2 && !Grow(2 * length_ + 4)) return *this;
      Put(*p);
    }
  }
  return *this;
}

bool t_fileTextWrite::Save(t_errorChain& chain, const t_str& path) {
  if (out_of_memory_) return chain.Fail(u"内存分配失败");
  t_path::ClearReadOnly(path);
  t_fileWrite file;
  static const uint8_t kMark[] = {0xFF, 0xFE};
  if (!file.Open(chain, path, kFileCreate) || !file.Write(chain, kMark, 2) || !file.Write(chain, data_, length_)) {
    return false;
  }
  file.Close();
  Bytes::Deallocate(data_);
  data_ = nullptr;
  capacity_ = length_ = 0;
  return true;
}

// ---- file helpers ----

namespace t_path {

void ClearReadOnly(const t_str& path) {
  const std::string native = Native(path);
  struct stat st;
  if (stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR);
  }
}

bool MakeDirectory(t_errorChain& chain, const t_str& path) {
  if (IsDirectory(path)) return true;
  t_str parent;
  if (GetParent(path, parent) && !IsRoot(parent) && !parent.Equals(path)) {
    if (!MakeDirectory(chain, parent)) return false;
  }
  if (mkdir(Native(path).c_str(), 0777) != 0) {
    uint32_t error = platform::LastWinError();
    // Another process made it meanwhile.
    if (errno == EEXIST && IsDirectory(path)) return true;
    chain.AddSystemError(error);
    AddPathEntry(chain, u"创建目录失败", path);
    return false;
  }
  GrantAccessByName(path, t_objectType::kFileObject, true);
  LabelLowByName(path);
  return true;
}

bool DeleteFile(t_errorChain& chain, const t_str& path) {
  ClearReadOnly(path);
  const std::string native = Native(path);
  if (unlink(native.c_str()) == 0) return true;
  uint32_t error = platform::LastWinError();
  struct stat st;
  if (lstat(native.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return true;
  chain.AddSystemError(error);
  AddPathEntry(chain, u"删除文件失败", path);
  return false;
}

void DeleteFileQuiet(const t_str& path) {
  t_errorChain discarded;
  DeleteFile(discarded, path);
}

bool MoveFile(t_errorChain& chain, const t_str& source, const t_str& target) {
  t_str parent;
  if (GetParent(target, parent) && !MakeDirectory(chain, parent)) return false;
  const std::string from = Native(source), to = Native(target);
  struct stat st;
  if (stat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ClearReadOnly(target);
  uint32_t error = platform::kErrorSuccess;
  if (rename(from.c_str(), to.c_str()) != 0) {
    error = errno == EXDEV ? CopyThenRename(from, to) : platform::LastWinError();
  }
  if (error == platform::kErrorSuccess) error = SyncFolderOf(to);
  if (error != platform::kErrorSuccess) {
    chain.AddSystemError(error);
    t_str& entry = chain.AddEntry();
    entry.Append(u"移动文件失败：\r\n    从 ");
    entry.Append(source);
    entry.Append(u"\r\n    到 ");
    entry.Append(target);
    return false;
  }
  ClearReadOnly(target);
  GrantAccessByName(target, t_objectType::kFileObject, true);
  LabelLowByName(target);
  return true;
}

}  // namespace t_path
