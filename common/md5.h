// MD5 (RFC 1321) with a streaming context, the digest of a whole file and the
// digest's text form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/t_str.h"

namespace base {
class File;
}

struct Md5Context {
  uint32_t bit_count_low;   // message bits fed so far, low 32 bits
  uint32_t bit_count_high;  // high 32 bits of the bit count
  uint32_t state[4];        // the chaining words A, B, C, D
  uint8_t block[64];        // bytes of the current block; index = (low / 8) mod 64
};

inline constexpr size_t kMd5DigestSize = 16;

void Md5Init(Md5Context* context);
// Feeds `length` bytes; any length, 0 included.
void Md5Update(Md5Context* context, const void* bytes, size_t length);
// Pads, transforms the last block and writes the 16 digest bytes (the state
// words little-endian, A first). The context is not reset.
void Md5Final(Md5Context* context, uint8_t digest[kMd5DigestSize]);

// The digest of the whole file. False, with `digest` untouched, when the file
// cannot be opened or a read fails part way.
bool Md5OfFile(const t_str& path, uint8_t digest[kMd5DigestSize]);

// The digest of an open file, read through it from its start to its end: the
// bytes of the file that is open, whatever its name names meanwhile. False,
// with `digest` untouched, when the file is not open or a read fails.
bool Md5OfOpenFile(base::File& file, uint8_t digest[kMd5DigestSize]);

// Appends the 32 upper-case hexadecimal digits of the digest.
void Md5Text(t_str& out, const uint8_t digest[kMd5DigestSize]);

// True when two digest texts are equal once A to Z are folded to a to z;
// lengths count.
bool Md5TextEquals(const t_str& a, const t_str& b);

// True when the file can be read and its digest text equals `expected`
// without regard to the case of ASCII letters.
bool CheckFileMd5(const t_str& path, const t_str& expected);
// The same for an open file, read through it (Md5OfOpenFile).
bool CheckOpenFileMd5(base::File& file, const t_str& expected);
