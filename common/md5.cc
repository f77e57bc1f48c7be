/*
 * Computes MD5 digests piece by piece and checks them against hexadecimal text. Md5Init, Md5Update
 * and Md5Final must run in that order on one Md5Context, which carries the bit count, the chaining
 * words and the unfinished block from call to call. Md5OfReader drives them over any type with a
 * suitable Read, so a file named by path and an already open base::File share one loop. The Check
 * functions format the digest as text and compare it without regard to ASCII case.
 */
#include "common/md5.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/file.h"
#include "platform/text.h"

namespace {

// Goes through memcpy because Md5Update hands caller bytes straight to Transform, so `p` may have
// any alignment. Bytes 01 02 03 04 give 0x04030201 on either branch.
uint32_t LoadLittle(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
}

void StoreLittle(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A bitwise choice: where a bit of x is 1 the result is z ^ (y ^ z) = y, and where it is 0 the
// result is z.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same choice with z as the selector: x where the bit of z is 1, y where it is 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Callers rotate the order of a, b, c and d from step to step instead of moving the values between
// variables. Sums wrap modulo 2^32, as the algorithm needs. It expands to two statements, so it
// must not be the body of an unbraced `if`.
#define MD5_STEP(f, a, b, c, d, x, s, t) \
  a += f(b, c, d) + (x) + (t);           \
  a = std::rotl(a, s) + b;

// One 64-byte block, as sixteen little-endian words (RFC 1321, section 3.4).
void Transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLittle(block + 4 * i);
  // The steps work on copies because the old state is added to the result at the end.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Each round of 16 steps uses every word once. This one takes them in order; the next rounds
  // advance the index modulo 16 by 5 from x[1], by 3 from x[5] and by 7 from x[0].
  MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478)
  MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756)
  MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db)
  MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee)
  MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf)
  MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a)
  MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613)
  MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501)
  MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8)
  MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af)
  MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1)
  MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be)
  MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122)
  MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193)
  MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e)
  MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821)

  MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562)
  MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340)
  MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51)
  MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa)
  MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d)
  MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453)
  MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681)
  MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8)
  MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6)
  MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6)
  MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87)
  MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed)
  MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905)
  MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8)
  MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9)
  MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a)

  MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942)
  MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681)
  MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122)
  MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c)
  MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44)
  MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9)
  MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60)
  MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70)
  MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6)
  MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa)
  MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085)
  MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05)
  MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039)
  MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5)
  MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8)
  MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665)

  MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244)
  MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97)
  MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7)
  MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039)
  MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3)
  MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92)
  MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d)
  MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1)
  MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f)
  MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0)
  MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314)
  MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1)
  MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82)
  MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235)
  MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb)
  MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391)

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP

// Reads a file with the runtime library's binary stream, closing it when done.
class FileReader {
 public:
  explicit FileReader(const t_str& path) : file_(OpenForReading(path)) {}
  ~FileReader() {
    if (file_) std::fclose(file_);
  }
  // A copy would close the same stream a second time.
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  // Bytes read (0 at the end of the file), or -1 on a read error.
  int64_t Read(uint8_t* buffer, size_t size) {
    // An element size of 1 makes the result a byte count. Bytes read before an error are still
    // returned; the stream's error flag stays set, so the call that then gets 0 bytes reports -1.
    size_t n = std::fread(buffer, 1, size, file_);
    if (n == 0 && std::ferror(file_)) return -1;
    return static_cast<int64_t>(n);
  }

 private:
  static FILE* OpenForReading(const t_str& path) {
#ifdef _WIN32
    // The wide open: the path is UTF-16 as Windows takes it.
    return _wfopen(reinterpret_cast<const wchar_t*>(path.Text()), L"rb");
#else
    // "e": not inherited by the programs this process starts.
    return std::fopen(platform::Utf16ToUtf8(std::u16string_view(path.Text(), path.Length())).c_str(), "rbe");
#endif
  }

  FILE* file_;
};

}  // namespace

void Md5Init(Md5Context* context) {
  context->bit_count_low = 0;
  context->bit_count_high = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void Md5Update(Md5Context* context, const void* bytes, size_t length) {
  const uint8_t* input = static_cast<const uint8_t*>(bytes);
  // Bytes already waiting in `block`. After 100 bytes the count is 800 bits, and 800 >> 3 = 100, &
  // 63 = 36. The low word is enough because 2^32 bits is a whole number of blocks.
  size_t index = (context->bit_count_low >> 3) & 63;
  // Adding in 64 bits carries from the low word into the high one.
  uint64_t bits = (uint64_t{context->bit_count_high} << 32 | context->bit_count_low) +
                  (static_cast<uint64_t>(length) << 3);
  context->bit_count_low = static_cast<uint32_t>(bits);
  context->bit_count_high = static_cast<uint32_t>(bits >> 32);

  if (index != 0) {
    size_t fill = 64 - index;
    // Too little to complete the block: with index 36, fill is 28, so 10 bytes are only stored and
    // the next call starts at 46.
    if (length < fill) {
      std::memcpy(context->block + index, input, length);
      return;
    }
    std::memcpy(context->block + index, input, fill);
    Transform(context->state, context->block);
    input += fill;
    length -= fill;
  }
  // Whole blocks are transformed straight from the input.
  for (; length >= 64; input += 64, length -= 64) Transform(context->state, input);
  // The 0 to 63 bytes left over go to the start of `block`, where the index derived from the bit
  // count expects them next time.
  std::memcpy(context->block, input, length);
}

void Md5Final(Md5Context* context, uint8_t digest[kMd5DigestSize]) {
  uint8_t count[8];
  // The length is saved before padding, because feeding the padding through Md5Update advances the
  // bit count too.
  StoreLittle(context->bit_count_low, count);
  StoreLittle(context->bit_count_high, count + 4);
  static const uint8_t kPadding[64] = {0x80};
  size_t index = (context->bit_count_low >> 3) & 63;
  // Pads with 0x80 and zeros until 8 bytes of a block remain. Index 3 takes 53 bytes; index 60 has
  // no room for the length, so it takes 60 and ends at 56 of the following block. At least one
  // byte is added, at most 64.
  Md5Update(context, kPadding, index < 56 ? 56 - index : 120 - index);
  // These 8 bytes complete the block, so this call runs the last Transform and the state is final
  // afterwards.
  Md5Update(context, count, 8);
  for (int i = 0; i < 4; ++i) StoreLittle(context->state[i], digest + 4 * i);
}

namespace {

// The digest of what `file` reads to its end (Read gives bytes read, 0 at
// the end, -1 on an error).
template <typename Reader>
bool Md5OfReader(Reader& file, uint8_t digest[kMd5DigestSize]) {
  Md5Context context;
  Md5Init(&context);
  // Large reads keep the digest as fast as the disk; the digest does not
  // depend on how the bytes are cut into pieces.
  static constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  for (;;) {
    int64_t n = file.Read(buffer.get(), kChunk);
    // Leaving before Md5Final is what keeps `digest` untouched on a failed read.
    if (n < 0) return false;
    if (n == 0) break;
    Md5Update(&context, buffer.get(), static_cast<size_t>(n));
  }
  Md5Final(&context, digest);
  return true;
}

// An open base::File read from its start.
class OpenFileReader {
 public:
  explicit OpenFileReader(base::File& file) : file_(file) {}
  // The file may have been read or written before, so its position can be anywhere. A result other
  // than 0 counts as failure, which keeps a digest from starting part way in.
  bool Rewind() { return file_.IsValid() && file_.Seek(base::File::FROM_BEGIN, 0) == 0; }
  int64_t Read(uint8_t* buffer, size_t size) {
    // The cast to int holds for the size Md5OfReader passes, 262144; a much larger chunk would
    // need a check here.
    return file_.ReadAtCurrentPos(reinterpret_cast<char*>(buffer), static_cast<int>(size));
  }

 private:
  // Borrowed: the file must outlive the reader, which does not close it.
  base::File& file_;
};

}  // namespace

bool Md5OfFile(const t_str& path, uint8_t digest[kMd5DigestSize]) {
  FileReader file(path);
  // The open check has to come first, since Read passes the stream to fread without testing it.
  return file.IsOpen() && Md5OfReader(file, digest);
}

bool Md5OfOpenFile(base::File& file, uint8_t digest[kMd5DigestSize]) {
  OpenFileReader reader(file);
  return reader.Rewind() && Md5OfReader(reader, digest);
}

void Md5Text(t_str& out, const uint8_t digest[kMd5DigestSize]) {
  // Two digits per byte with a leading zero, so 0x0A gives "0A" and the text is 32 digits for any
  // digest.
  for (size_t i = 0; i < kMd5DigestSize; ++i) out.AppendFormat(u"%02X", digest[i]);
}

bool Md5TextEquals(const t_str& a, const t_str& b) {
  // Equal lengths also keep the index within `b` in the loop below.
  if (a.Length() != b.Length()) return false;
  for (uint32_t i = 0; i < a.Length(); ++i) {
    if (FoldAsciiLower(a.Text()[i]) != FoldAsciiLower(b.Text()[i])) return false;
  }
  return true;
}

bool CheckFileMd5(const t_str& path, const t_str& expected) {
  uint8_t digest[kMd5DigestSize];
  // An unreadable file and a wrong digest both give false, so the caller cannot tell them apart.
  if (!Md5OfFile(path, digest)) return false;
  t_str text;
  Md5Text(text, digest);
  // The whole text must match: `expected` with a space or line break around the digits fails.
  return Md5TextEquals(text, expected);
}

bool CheckOpenFileMd5(base::File& file, const t_str& expected) {
  uint8_t digest[kMd5DigestSize];
  // Moves the file's position, so a caller that goes on reading must seek first.
  if (!Md5OfOpenFile(file, digest)) return false;
  t_str text;
  Md5Text(text, digest);
  return Md5TextEquals(text, expected);
}
