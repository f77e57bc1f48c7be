// The kit's file object and whole-file helpers.
#pragma once

#include <cstdint>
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
  };
  enum Whence { FROM_BEGIN = SEEK_SET, FROM_CURRENT = SEEK_CUR, FROM_END = SEEK_END };

  File() = default;
  // A path with a ".." component is refused (error ERROR_ACCESS_DENIED), as is
  // a folder opened for reading.
  File(std::u16string_view path, uint32_t flags);
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsValid() const { return fd_ >= 0; }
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

 private:
  int fd_ = -1;
  uint32_t error_ = 0;
};

// Deletes a file, or a folder with everything in it when `recursive`. A path
// that does not exist counts as deleted.
bool DeleteFile(std::u16string_view path, bool recursive);

bool PathExists(std::u16string_view path);
bool DirectoryExists(std::u16string_view path);

// True when both files open and hold the same bytes to the end. Both are read
// in blocks of 2,056 bytes; the first block that differs in length, end of
// file or bytes decides.
bool ContentsEqual(std::u16string_view a, std::u16string_view b);

}  // namespace base
