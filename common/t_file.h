// The foundation library's files. An open t_file holds the cross-process lock
// of its path, so two openers of one path take turns; files written through it
// are opened up to the product's other processes when closed. t_fileBufWrite
// collects a file in memory and saves it safely: to a ".tvbak" sibling first,
// synced, then moved over the target, so the target is never half-written.
#pragma once

#include <cstdint>

#include "common/t_access.h"
#include "common/t_mutex.h"
#include "common/t_str.h"

class t_byteStreamRead {
 public:
  virtual ~t_byteStreamRead() = default;
  virtual bool Read(t_errorChain& chain, void* buffer, uint32_t count) = 0;
};

class t_byteStreamWrite {
 public:
  virtual ~t_byteStreamWrite() = default;
  virtual bool Write(t_errorChain& chain, const void* data, uint32_t count) = 0;
};

// Open modes.
enum t_fileMode : int {
  kFileRead = 0,          // existing file, reading
  kFileCreate = 1,        // created or truncated, writing
  kFileOpenAlways = 2,    // opened or created, reading and writing
  kFileAppend = 3,        // opened or created, appending
  kFileReadWrite = 4,     // existing file, reading and writing
  // Created for writing only where nothing has the name yet, not even a link
  // (which is never followed): the mode of temporary files.
  kFileCreateNew = 5,
};

class t_file {
 public:
  t_file();
  virtual ~t_file();
  t_file(const t_file&) = delete;
  t_file& operator=(const t_file&) = delete;

  // Takes the path's lock (waiting for another holder), then opens the file,
  // trying up to three times: a file refused as read-only is cleared and
  // tried again at once, a file another program holds open without sharing
  // (Windows) is tried again after 100 ms. After a failure the lock stays
  // held until Close.
  bool Open(t_errorChain& chain, const t_str& path, int mode);
  // Opens the file up (writing modes), closes it and releases the path lock.
  void Close();

  bool IsOpen() const { return handle_ != kInvalidOsHandle; }
  const t_str& Path() const { return path_; }

 protected:
  t_osHandle handle_ = kInvalidOsHandle;
  int mode_ = -1;
  t_str path_;
  t_path::t_mutex path_lock_;
  t_mutex::t_locker lock_holder_;
};

class t_fileRead : public t_file, public t_byteStreamRead {
 public:
  // Opens an existing file for reading and records its size.
  bool Open(t_errorChain& chain, const t_str& path);
  // Reads exactly `count` bytes.
  bool Read(t_errorChain& chain, void* buffer, uint32_t count) override;
  // Moves to `offset`, which may be the size but not beyond.
  bool Seek(t_errorChain& chain, uint32_t offset);

  // The size when opened (files of 4 GiB or more report 0xFFFFFFFF).
  uint32_t Size() const { return size_; }
  uint32_t Position() const { return position_; }

 private:
  uint32_t size_ = 0;
  uint32_t position_ = 0;
};

class t_fileWrite : public t_file, public t_byteStreamWrite {
 public:
  // Writes all `count` bytes.
  bool Write(t_errorChain& chain, const void* data, uint32_t count) override;
  // Flushes the file's data to the disk.
  bool Sync(t_errorChain& chain);
};

// A file image in memory, written and read at one position.
class t_fileBufWrite : public t_byteStreamWrite, public t_byteStreamRead {
 public:
  static constexpr uint32_t kInitialCapacity = 65536;
  static constexpr uint32_t kMaxCapacity = 629145600;  // 600 MiB

  t_fileBufWrite();
  ~t_fileBufWrite() override;
  t_fileBufWrite(const t_fileBufWrite&) = delete;
  t_fileBufWrite& operator=(const t_fileBufWrite&) = delete;

  // Doubles the block until the data fits; fails beyond 600 MiB.
  bool Write(t_errorChain& chain, const void* data, uint32_t count) override;
  bool Read(t_errorChain& chain, void* buffer, uint32_t count) override;
  // Writes the image to `target` + ".tvbak", syncs it and moves it over the
  // target; then the image is emptied. A failure leaves the target as it was.
  bool SaveTo(t_errorChain& chain, const t_str& target);

  const uint8_t* Data() const { return data_; }
  uint32_t Capacity() const { return capacity_; }
  uint32_t Size() const { return size_; }
  uint32_t Position() const { return position_; }

 private:
  void Free();

  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
  uint32_t position_ = 0;
};

// UTF-16 text collected in memory with its line breaks made CR LF, saved with
// the byte-order mark FF FE.
class t_fileTextWrite {
 public:
  explicit t_fileTextWrite(uint32_t capacity_bytes);
  ~t_fileTextWrite();
  t_fileTextWrite(const t_fileTextWrite&) = delete;
  t_fileTextWrite& operator=(const t_fileTextWrite&) = delete;

  // Appends `text` (null does nothing); LF, CR, CR LF and LF CR each become CR LF.
  t_fileTextWrite& Append(const char16_t* text);
  // Writes FF FE and the text to `path` through the safe save of
  // t_fileBufWrite (a failure leaves the file as it was), then empties the
  // writer. After a failure the text stays.
  bool Save(t_errorChain& chain, const t_str& path);
  // True once a growth of the block failed: the text collected is incomplete
  // and Save refuses it.
  bool OutOfMemory() const { return out_of_memory_; }

  const char16_t* Text() const { return reinterpret_cast<const char16_t*>(data_); }
  // Bytes of text collected.
  uint32_t Length() const { return length_; }

 private:
  bool Grow(uint32_t capacity);
  void Put(char16_t c);

  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
  bool out_of_memory_ = false;
};

namespace t_path {

// Clears the read-only attribute (Windows: all of read-only, hidden and
// system); on POSIX gives the owner write permission on an existing file and
// leaves other objects alone.
void ClearReadOnly(const t_str& path);

// Creates the folder and its missing parents, each opened up.
bool MakeDirectory(t_errorChain& chain, const t_str& path);
// Deletes a file; a path that names no file (any more) counts as deleted.
bool DeleteFile(t_errorChain& chain, const t_str& path);
void DeleteFileQuiet(const t_str& path);
// Moves a file over `target` (replacing it, creating its folder), copying
// when the two are on different file systems, and returns once the move is
// on the disk. The target is then opened up, unless the name has become a
// link meanwhile: nothing is granted on what a link points to.
bool MoveFile(t_errorChain& chain, const t_str& source, const t_str& target);

// A sibling of `path` no other program can guess: `path`, ".", eight random
// hexadecimal digits and `extension` (for example ".tvbak"). Empty when the
// system gives no random bytes.
t_str UnpredictableSibling(const t_str& path, const char16_t* extension);

}  // namespace t_path
