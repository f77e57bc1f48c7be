#include "tools/differ/bzip2_framing.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <new>
#include <stdexcept>

namespace differ {
namespace {

constexpr uint8_t kNsisBlock = 0x31;
constexpr uint8_t kNsisEnd = 0x17;
constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEndMagic = 0x177245385090ull;
// A block at level 9 holds at least this many bytes of run-length coded
// input (libbz2's own limit, which it checks before each byte, so it never
// cuts a block of NSIS's in two).
constexpr uint32_t kBlockLimit = 100000 * 9 - 19;
constexpr int kMaxCodeLength = 20;

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // False when fewer than `n` bits are left.
  bool Get(int n, uint32_t* v) {
    if (n > 0 && static_cast<uint64_t>(n) > bits_left()) return false;
    uint32_t out = 0;
    for (int i = 0; i < n; ++i, ++pos_) out = (out << 1) | ((bytes_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
    *v = out;
    return true;
  }
  uint64_t pos() const { return pos_; }
  uint64_t bits_left() const { return bytes_.size() * 8 - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// `n` (at most 32) bits of `bytes` from bit `pos`, first bit highest.
uint32_t BitsAt(std::span<const uint8_t> bytes, uint64_t pos, int n) {
  uint32_t out = 0;
  for (int i = 0; i < n; ++i, ++pos) out = (out << 1) | ((bytes[pos >> 3] >> (7 - (pos & 7))) & 1);
  return out;
}

class BitWriter {
 public:
  void Put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) PutBit((v >> i) & 1);
  }
  // Bits [begin, end) of `bytes`.
  void Copy(std::span<const uint8_t> bytes, uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) PutBit((bytes[i >> 3] >> (7 - (i & 7))) & 1);
  }
  std::vector<uint8_t> Finish() { return std::move(out_); }  // zero bits up to the byte boundary

 private:
  void PutBit(unsigned bit) {
    if ((bits_ & 7) == 0) out_.push_back(0);
    if (bit) out_.back() |= static_cast<uint8_t>(0x80 >> (bits_ & 7));
    ++bits_;
  }
  std::vector<uint8_t> out_;
  uint64_t bits_ = 0;
};

// Walks one block from its original pointer to its end-of-block symbol
// (bzip2's block layout: pointer, symbol map, Huffman tables and selectors,
// then the coded symbols, a table per 50). False on a malformed block.
bool SkipBlock(BitReader& in) {
  uint32_t v = 0, used16 = 0;
  if (!in.Get(24, &v) || !in.Get(16, &used16)) return false;
  int symbols = 0;
  for (int i = 0; i < 16; ++i) {
    if (!(used16 & (0x8000 >> i))) continue;
    if (!in.Get(16, &v)) return false;
    symbols += std::popcount(v);
  }
  if (symbols == 0) return false;
  const int alphabet = symbols + 2;
  uint32_t groups = 0, selectors = 0;
  if (!in.Get(3, &groups) || groups < 2 || groups > 6 || !in.Get(15, &selectors) || selectors == 0) return false;
  std::vector<uint8_t> mtf(groups), selector(selectors);
  for (uint32_t g = 0; g < groups; ++g) mtf[g] = static_cast<uint8_t>(g);
  for (uint32_t s = 0; s < selectors; ++s) {
    uint32_t j = 0;
    for (;;) {
      if (!in.Get(1, &v)) return false;
      if (v == 0) break;
      if (++j >= groups) return false;
    }
    uint8_t t = mtf[j];
    std::copy_backward(mtf.begin(), mtf.begin() + j, mtf.begin() + j + 1);
    mtf[0] = t;
    selector[s] = t;
  }
  // Per table: how many codes of each length, and the symbols by code.
  std::vector<std::array<int, kMaxCodeLength + 1>> counts(groups);
  std::vector<std::vector<int>> sorted(groups);
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t length = 0;
    if (!in.Get(5, &length)) return false;
    std::vector<int> lengths(alphabet);
    for (int s = 0; s < alphabet; ++s) {
      for (;;) {
        if (length < 1 || length > kMaxCodeLength || !in.Get(1, &v)) return false;
        if (v == 0) break;
        if (!in.Get(1, &v)) return false;
        length += v ? -1 : 1;
      }
      lengths[s] = static_cast<int>(length);
    }
    counts[g].fill(0);
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      for (int s = 0; s < alphabet; ++s) {
        if (lengths[s] == len) {
          ++counts[g][len];
          sorted[g].push_back(s);
        }
      }
    }
  }
  // Canonical codes: those of one length are consecutive, shorter ones first.
  for (uint64_t n = 0;; ++n) {
    if (n / 50 >= selectors) return false;
    const int g = selector[n / 50];
    int code = 0, first = 0, index = 0, symbol = -1;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
      if (!in.Get(1, &v)) return false;
      code |= static_cast<int>(v);
      int count = counts[g][len];
      if (code - first < count) {
        symbol = sorted[g][index + code - first];
        break;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    if (symbol < 0) return false;
    if (symbol == alphabet - 1) return true;
  }
}

// Runs libbz2's decoder over one block in the standard framing. The block
// carries no CRC in NSIS's framing; it is given a zero CRC, so libbz2 reports
// a data error once the block is out. The expansion is trusted only when
// encoding it again gives the installer's bytes, which the callers check.
bool DecodeBlock(std::span<const uint8_t> nsis, uint64_t begin, uint64_t end, uint64_t limit,
                 std::vector<uint8_t>* out) {
  BitWriter w;
  w.Put('B', 8);
  w.Put('Z', 8);
  w.Put('h', 8);
  w.Put('9', 8);
  w.Put(kBlockMagic, 48);
  w.Put(0, 32);  // CRC
  w.Put(0, 1);   // not randomised
  w.Copy(nsis, begin, end);
  w.Put(kEndMagic, 48);
  w.Put(0, 32);
  std::vector<uint8_t> standard = w.Finish();

  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) throw std::bad_alloc();
  z.next_in = reinterpret_cast<char*>(standard.data());
  z.avail_in = static_cast<unsigned>(standard.size());
  int rc = BZ_OK;
  const size_t start = out->size();
  while (rc == BZ_OK) {
    size_t have = out->size();
    if (have - start >= limit) break;
    size_t room = static_cast<size_t>(std::min<uint64_t>(1 << 20, limit - (have - start)));
    out->resize(have + room);
    z.next_out = reinterpret_cast<char*>(out->data() + have);
    z.avail_out = static_cast<unsigned>(room);
    rc = BZ2_bzDecompress(&z);
    out->resize(have + room - z.avail_out);
    if (rc == BZ_OK && z.avail_in == 0 && z.avail_out > 0) break;  // no progress left
  }
  BZ2_bzDecompressEnd(&z);
  return rc == BZ_DATA_ERROR || rc == BZ_STREAM_END;
}

// NSIS's cut of `data` into blocks. The input is run-length coded (a run of
// 4 to 255 equal bytes takes 5 bytes, a shorter one its length); when the
// run a byte ends brings the block to the limit, that byte starts the next
// block. Returns the blocks' lengths.
std::vector<size_t> BlockLengths(std::span<const uint8_t> data) {
  std::vector<size_t> lengths;
  uint64_t block = 0;
  size_t block_start = 0;
  int run_byte = -1, run = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == run_byte && run < 255) {
      ++run;
      continue;
    }
    if (run_byte >= 0) {
      block += run < 4 ? run : 5;
      if (block >= kBlockLimit) {
        lengths.push_back(i - block_start);
        block_start = i;
        block = 0;
      }
    }
    run_byte = data[i];
    run = 1;
  }
  if (block_start < data.size()) lengths.push_back(data.size() - block_start);
  return lengths;
}

// One block's bits (from the original pointer to the end-of-block symbol) in
// libbz2's stream of `chunk`, which holds exactly one block.
void AppendBlockBits(std::span<const uint8_t> chunk, BitWriter* w) {
  unsigned int size = static_cast<unsigned int>(chunk.size() + chunk.size() / 100 + 600);
  std::vector<uint8_t> standard(size);
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(standard.data()), &size,
                                    const_cast<char*>(reinterpret_cast<const char*>(chunk.data())),
                                    static_cast<unsigned int>(chunk.size()), 9, 0, 0);
  if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
  if (rc != BZ_OK) throw std::runtime_error("bzip2: the encoder failed");
  standard.resize(size);
  // The stream: "BZh9", block magic, CRC, randomised bit (113 bits), the
  // block, end magic and combined CRC (80 bits, the CRC equal to the block's
  // for one block), zero bits to the byte boundary.
  const uint32_t crc = BitsAt(standard, 32 + 48, 32);
  const uint64_t total = standard.size() * 8;
  for (int pad = 0; pad < 8 && total >= 113 + 80 + static_cast<uint64_t>(pad); ++pad) {
    const uint64_t end = total - pad - 80;
    const uint64_t magic = (uint64_t{BitsAt(standard, end, 24)} << 24) | BitsAt(standard, end + 24, 24);
    if (magic == kEndMagic && BitsAt(standard, end + 48, 32) == crc && BitsAt(standard, end + 80, pad) == 0) {
      w->Put(kNsisBlock, 8);
      w->Copy(standard, 113, end);
      return;
    }
  }
  throw std::runtime_error("bzip2: unexpected stream layout");
}

}  // namespace

std::optional<std::vector<uint8_t>> DecodeNsisBzip2(std::span<const uint8_t> coded, uint64_t limit) {
  BitReader in(coded);
  std::vector<uint8_t> out;
  for (;;) {
    uint32_t marker = 0;
    if (!in.Get(8, &marker)) return std::nullopt;
    if (marker == kNsisEnd) break;
    if (marker != kNsisBlock) return std::nullopt;
    const uint64_t begin = in.pos();
    if (!SkipBlock(in)) return std::nullopt;
    if (!DecodeBlock(coded, begin, in.pos(), limit - out.size(), &out)) return std::nullopt;
    if (out.size() >= limit) return std::nullopt;
  }
  // Only zero bits up to the end, and no whole byte after the end marker.
  uint32_t rest = 0;
  if (in.bits_left() >= 8 || !in.Get(static_cast<int>(in.bits_left()), &rest) || rest != 0) return std::nullopt;
  return out;
}

std::vector<uint8_t> EncodeNsisBzip2(std::span<const uint8_t> data) {
  BitWriter w;
  size_t pos = 0;
  for (size_t length : BlockLengths(data)) {
    AppendBlockBits(data.subspan(pos, length), &w);
    pos += length;
  }
  w.Put(kNsisEnd, 8);
  return w.Finish();
}

}  // namespace differ
