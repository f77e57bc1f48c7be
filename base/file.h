// The kit's file object and whole-file helpers: CreateFileW and friends on
// Windows, open(2) and friends on POSIX.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace base {

class File {
 public:
  enum Flags : uint32_t {
    FLAG_OPEN = 1 << 0,           // open an existing file
    FLAG_CREATE_ALWAYS = 1 << 1,  // create, truncating an existing file
    FLAG_READ = 1 << 2,
    FLAG_WRITE = 1 << 3,
    // create a new file only: fails when anything has the name, also a link,
    // which is never followed
    FLAG_CREATE_NEW = 1 << 4,
    // with FLAG_OPEN | FLAG_READ: the file a check reads is the file used
    // afterwards. A link (on Windows any reparse point) at the name is
    // refused. On Windows others may read the file but neither write,
    // delete nor rename it while it is open here (only FILE_SHARE_READ). POSIX
    // has no sharing modes: a check reads through this one descriptor, and
    // StillNamedBy tells whether the path still names the opened file.
    FLAG_HOLD = 1 << 5,
  };
  enum Whence { FROM_BEGIN = SEEK_SET, FROM_CURRENT = SEEK_CUR, FROM_END = SEEK_END };

  File() = default;
  // A path with a ".." component is refused (error ERROR_ACCESS_DENIED), as is
  // a folder. On Windows a file opened for reading lets other openers read and
  // write it (FILE_SHARE_READ | FILE_SHARE_WRITE), and one opened for writing
  // lets them read it (FILE_SHARE_READ).
  File(std::u16string_view path, uint32_t flags);
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsValid() const { return handle_ != kInvalidHandle; }
  // The Windows error code of the failed open; 0 when open.
  uint32_t error() const { return error_; }

  // Return the number of bytes read or written, or -1 on failure. Reads stop
  // early only at the end of the file.
  int ReadAtCurrentPos(char* data, int size);
  int WriteAtCurrentPos(const char* data, int size);
  // The new position, or -1.
  int64_t Seek(Whence whence, int64_t offset);
  int64_t GetLength() const;
  void Close();

  // Whether `path` names the file open here (the same file, not only the
  // same contents); false when either cannot be looked at.
  bool StillNamedBy(std::u16string_view path) const;

  // The system's handle (a HANDLE on Windows, a descriptor on POSIX), for
  // calls that take an open file.
#ifdef _WIN32
  void* native_handle() const { return handle_; }
#else
  int native_handle() const { return handle_; }
#endif

 private:
#ifdef _WIN32
  // A HANDLE; null while closed (INVALID_HANDLE_VALUE is never kept).
  using Handle = void*;
  static constexpr Handle kInvalidHandle = nullptr;
#else
  using Handle = int;
  static constexpr Handle kInvalidHandle = -1;
#endif
  Handle handle_ = kInvalidHandle;
  uint32_t error_ = 0;
};

// Deletes a file, or a folder with everything in it when `recursive`. A path
// that does not exist counts as deleted. Links (and on Windows junctions) are
// removed themselves, never followed.
bool DeleteFile(std::u16string_view path, bool recursive);

bool PathExists(std::u16string_view path);
bool DirectoryExists(std::u16string_view path);

// True when both files open and hold the same bytes to the end. Both are read
// in blocks of 2,056 bytes; the first block that differs in length, end of
// file or bytes decides.
bool ContentsEqual(std::u16string_view a, std::u16string_view b);

}  // namespace base
