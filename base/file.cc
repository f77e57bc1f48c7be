/*
 * Gives the file object sole ownership of its handle and compares two files block by block through
 * its reads. A move empties the source's handle, so only the new owner closes it.
 */
#include "base/file.h"

#include <cstring>

namespace base {

File::~File() { Close(); }

File::File(File&& other) noexcept : handle_(other.handle_), error_(other.error_) {
  other.handle_ = kInvalidHandle;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle held so far would leak if it were overwritten unclosed.
    Close();
    handle_ = other.handle_;
    error_ = other.error_;
    other.handle_ = kInvalidHandle;
  }
  return *this;
}

bool ContentsEqual(std::u16string_view a, std::u16string_view b) {
  File fa(a, File::FLAG_OPEN | File::FLAG_READ);
  File fb(b, File::FLAG_OPEN | File::FLAG_READ);
  if (!fa.IsValid() || !fb.IsValid()) return false;
  constexpr int kBlock = 2056;
  char ba[kBlock], bb[kBlock];
  for (;;) {
    int na = fa.ReadAtCurrentPos(ba, kBlock);
    int nb = fb.ReadAtCurrentPos(bb, kBlock);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (std::memcmp(ba, bb, static_cast<size_t>(na)) != 0) return false;
    // Two files of 4,112 bytes take three rounds: 2,056, 2,056 and 0.
    if (na < kBlock) return true;  // both reached the end together
  }
}

}  // namespace base
