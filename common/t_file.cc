#include "common/t_file.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/file_path.h"
#include "common/aes_cbc.h"
#include "common/allocator.h"
#include "common/t_access.h"
#include "common/t_file_os.h"
#include "common/t_path.h"
#include "platform/win_error.h"

namespace {

using Bytes = common::allocator<uint8_t>;

constexpr int kOpenAttempts = 3;
constexpr auto kSharingRetryWait = std::chrono::milliseconds(100);

bool IsKnownMode(int mode) { return mode >= kFileRead && mode <= kFileCreateNew; }

// The file name part of a path contains ".exe" (such files get no label).
bool NameHasExe(const t_str& path) {
  const char16_t* text = path.Text();
  uint32_t start = path.Length();
  while (start > 0 && text[start - 1] != base::kPathSeparator) --start;
  return FindNoCase(text + start, path.Length() - start, u".exe") != nullptr;
}

// "message：" CR LF, four spaces, an ideographic space, a space and the path.
void AddPathEntry(t_errorChain& chain, const char16_t* message, const t_str& path) {
  t_str& entry = chain.AddEntry();
  entry.Append(message);
  entry.Append(u"：\r\n    \u3000 ");
  entry.Append(path);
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
  if (!IsKnownMode(mode)) {
    chain.AddEntry().Format(u"文件模式不识别：%d", mode);
    chain.AddEntry().Format(u"打开文件失败：%s", path);
    return false;
  }
  uint32_t error = platform::kErrorSuccess;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    error = t_file_os::Open(path, mode, &handle_);
    if (error == platform::kErrorSuccess) {
      path_.Assign(path);
      return true;
    }
    if (attempt == kOpenAttempts) break;
    if (error == platform::kErrorAccessDenied && mode != kFileCreateNew) {
      // A read-only file: cleared, and tried again at once. (A new file's
      // name holds nothing of this program's to clear.)
      t_path::ClearReadOnly(path);
    } else if (error == platform::kErrorSharingViolation) {
      // Another program has it open without sharing; it may let go shortly.
      std::this_thread::sleep_for(kSharingRetryWait);
    } else {
      break;
    }
  }
  chain.AddSystemError(error);
  chain.AddEntry().Format(u"打开文件失败：%s", path);
  return false;
}

void t_file::Close() {
  if (IsOpen()) {
    // A written file is opened up to the product's other processes (results
    // ignored: the file keeps its rights when this fails).
    if (mode_ != kFileRead) {
      SetPermissiveAclByHandle(handle_);
      if (!NameHasExe(path_)) LabelLowByHandle(handle_);
    }
    t_file_os::Close(handle_);
    handle_ = kInvalidOsHandle;
  }
  path_.Clear();
  lock_holder_.Unlock();
}

// ---- t_fileRead ----

bool t_fileRead::Open(t_errorChain& chain, const t_str& path) {
  size_ = 0;
  position_ = 0;
  if (!t_file::Open(chain, path, kFileRead)) return false;
  size_ = t_file_os::Size(handle_);
  return true;
}

bool t_fileRead::Read(t_errorChain& chain, void* buffer, uint32_t count) {
  if (count == 0) return true;
  uint32_t done = 0;
  uint32_t error = t_file_os::Read(handle_, buffer, count, &done);
  if (error != platform::kErrorSuccess) {
    chain.AddSystemError(error);
    chain.AddEntry().Format(u"读文件错误：%s", path_);
    return false;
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
  uint32_t error = t_file_os::Seek(handle_, offset);
  if (error != platform::kErrorSuccess) return chain.Fail(u"文件Seek错误[%u]：%s", error, path_);
  position_ = offset;
  return true;
}

// ---- t_fileWrite ----

bool t_fileWrite::Write(t_errorChain& chain, const void* data, uint32_t count) {
  uint32_t written = 0;
  uint32_t error = t_file_os::Write(handle_, data, count, &written);
  if (error != platform::kErrorSuccess) {
    chain.AddSystemError(error);
    chain.AddEntry().Format(u"写文件错误：%s", path_);
    return false;
  }
  if (written < count) {
    chain.AddEntry().Format(u"写数据不充分[预期写%d字节，实际写%d字节]：%s", count, written, path_);
    return false;
  }
  return true;
}

bool t_fileWrite::Sync(t_errorChain& chain) {
  uint32_t error = t_file_os::Sync(handle_);
  if (error == platform::kErrorSuccess) return true;
  chain.AddSystemError(error);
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
  // A fresh file under a name nobody can have prepared (a link there would
  // have the data written, and the file opened up, wherever it points).
  const t_str temp = t_path::UnpredictableSibling(target, u".tvbak");
  {
    t_fileWrite file;
    if (temp.Length() == 0 || !file.Open(chain, temp, kFileCreateNew)) {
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
  if (!t_file_os::IsFile(temp)) {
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
  // Through the safe save, so that a failed write (a full disk) leaves the
  // file as it was instead of a shortened text.
  t_fileBufWrite image;
  static const uint8_t kMark[] = {0xFF, 0xFE};
  if (!image.Write(chain, kMark, 2) || !image.Write(chain, data_, length_) || !image.SaveTo(chain, path)) {
    return false;
  }
  Bytes::Deallocate(data_);
  data_ = nullptr;
  capacity_ = length_ = 0;
  return true;
}

// ---- file helpers ----

namespace t_path {

void ClearReadOnly(const t_str& path) { t_file_os::ClearReadOnly(path); }

bool MakeDirectory(t_errorChain& chain, const t_str& path) {
  if (IsDirectory(path)) return true;
  t_str parent;
  if (GetParent(path, parent) && !IsRoot(parent) && !parent.Equals(path)) {
    if (!MakeDirectory(chain, parent)) return false;
  }
  uint32_t error = t_file_os::CreateFolder(path);
  if (error != platform::kErrorSuccess) {
    // Another process made it meanwhile.
    if (error == platform::kErrorAlreadyExists && IsDirectory(path)) return true;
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
  uint32_t error = t_file_os::DeleteFile(path);
  if (error == platform::kErrorSuccess || !t_file_os::IsFile(path)) return true;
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
  // A link at the target is replaced, and what it points to left alone.
  if (t_file_os::IsFile(target) && !t_file_os::IsLink(target)) ClearReadOnly(target);
  uint32_t error = t_file_os::MoveFile(source, target);
  if (error != platform::kErrorSuccess) {
    chain.AddSystemError(error);
    t_str& entry = chain.AddEntry();
    entry.Append(u"移动文件失败：\r\n    从 ");
    entry.Append(source);
    entry.Append(u"\r\n    到 ");
    entry.Append(target);
    return false;
  }
  if (t_file_os::IsLink(target)) return true;
  ClearReadOnly(target);
  GrantAccessByName(target, t_objectType::kFileObject, true);
  LabelLowByName(target);
  return true;
}

t_str UnpredictableSibling(const t_str& path, const char16_t* extension) {
  uint8_t random[4];
  t_str sibling;
  if (!RandomBytes(random, sizeof random)) return sibling;
  uint32_t number = 0;
  std::memcpy(&number, random, sizeof number);
  sibling.Assign(path);
  sibling.AppendFormat(u".%08x", number);
  sibling.Append(extension);
  return sibling;
}

}  // namespace t_path
