#include "tools/differ/delta.h"

#include <divsufsort.h>
#include <divsufsort64.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "tools/differ/free_memory.h"

namespace differ {
namespace {

// How many more bytes a new match must explain than the current alignment
// before the current stretch is closed.
constexpr int64_t kMinGain = 8;
// A match that moves the old position by kNearSeek bytes or more costs a long
// seek; it must also be at least a given length, or short chance matches
// (common in headers and string tables, and the stack-frame and call idioms
// of compiled code) cut the new bytes into many steps that cost more than
// they save.
constexpr int64_t kNearSeek = 4096;
// What a far match's bytes save depends on the file: the idioms of one
// compiler's code cost little as new bytes (the packing of the new-byte
// stream finds their short repeats), while code and data moved between
// releases cost much. So ComputeTriedDelta walks with each of these shortest
// far matches and keeps the delta whose streams pack smallest by a quick
// trial (kTrialLevel); ComputeDelta walks with the first.
constexpr int64_t kMinFarMatches[] = {16, 24, 40};
// The zstd level of the trial packing: level 9 ranks the walks as the final
// packing does on real programs (lower levels do not see the repeats far
// back that decide it) at a fraction of a walk's time.
constexpr int kTrialLevel = 9;
// Its match tables are held to 2^kTrialTableLog entries each: at the level's
// own sizes they took 20 MB beside the suffix array, the largest part of
// gen's peak on a compressed installer; the smaller ones chose the same walk
// on the pairs measured.
constexpr int kTrialTableLog = 17;

// The length of the common prefix of a and b, eight bytes at a time.
int64_t MatchLength(const uint8_t* a, int64_t a_len, const uint8_t* b, int64_t b_len) {
  const int64_t n = std::min(a_len, b_len);
  int64_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + (__builtin_ctzll(x ^ y) >> 3);
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// A match shorter than this never starts a new alignment.
constexpr int64_t kShortestUsefulMatch = kMinGain + 1;

// The match filter's size for an old file of `size` bytes, as a power of two
// of bits: about eight bits per old byte, so about one position in eight
// passes by chance.
int FilterBits(uint64_t size) {
  int bits = 16;
  while (bits < 40 && (uint64_t{1} << bits) < size * 8) ++bits;
  return bits;
}

// The suffix array of the old file with, for every two-byte prefix, the range
// of suffixes that start with it, so a search starts from a small range; and
// a bit per hash of every kShortestUsefulMatch bytes of the old file, so the
// positions of the new file that no useful match starts at (most of them in
// new code and data) skip the search and its cache misses.
template <typename Index>
class SuffixIndex {
 public:
  SuffixIndex(const std::vector<Index>& sa, std::span<const uint8_t> old_data)
      : sa_(sa), old_(old_data.data()), size_(static_cast<int64_t>(old_data.size())) {
    const int bits = FilterBits(static_cast<uint64_t>(size_));
    filter_shift_ = 64 - bits;
    filter_.assign(size_t{1} << (bits - 6), 0);
    for (int64_t i = 0; i + kShortestUsefulMatch <= size_; ++i) {
      uint64_t h = Hash(old_ + i);
      filter_[h >> 6] |= uint64_t{1} << (h & 63);
    }
    std::vector<int64_t> count(65536, 0);
    for (int64_t i = 0; i + 1 < size_; ++i) ++count[(old_[i] << 8) | old_[i + 1]];
    // The one-byte suffix at the end sorts before every longer suffix that
    // starts with the same byte.
    int64_t at = 0;
    for (int key = 0; key < 65536; ++key) {
      if ((key & 0xFF) == 0 && size_ > 0 && old_[size_ - 1] == (key >> 8)) ++at;
      start_[key] = static_cast<Index>(at);
      at += count[key];
      end_[key] = static_cast<Index>(at);
    }
  }

  // False when no kShortestUsefulMatch bytes of the old file equal those at
  // `p`; true when they may.
  bool MayMatch(const uint8_t* p) const {
    uint64_t h = Hash(p);
    return (filter_[h >> 6] >> (h & 63)) & 1;
  }

  // The longest match of `needle` in the old file: its length, and its start
  // in `*pos`.
  int64_t Search(const uint8_t* needle, int64_t needle_len, int64_t* pos) const {
    int64_t lo = 0, hi = size_ - 1, known = 0;
    if (needle_len >= 2) {
      int key = (needle[0] << 8) | needle[1];
      if (start_[key] < end_[key]) {
        lo = start_[key];
        hi = end_[key] - 1;
        known = 2;
      }
    }
    // Every suffix between lo and hi shares with the needle at least the
    // shorter of the prefixes that the suffixes at lo and hi share with it.
    int64_t lo_len = known, hi_len = known;
    while (hi - lo > 1) {
      int64_t mid = lo + (hi - lo) / 2;
      int64_t at = sa_[mid];
      int64_t skip = std::min(lo_len, hi_len);
      int64_t avail = std::min(size_ - at, needle_len);
      int64_t len = skip + MatchLength(old_ + at + skip, avail - skip, needle + skip, avail - skip);
      // A suffix that ends inside the needle is a prefix of it, so it sorts
      // before it.
      const bool before = len < avail ? old_[at + len] < needle[len] : avail < needle_len;
      if (before) {
        lo = mid;
        lo_len = len;
      } else {
        hi = mid;
        hi_len = len;
      }
    }
    int64_t a = sa_[lo], b = sa_[hi];
    lo_len = MatchLength(old_ + a, size_ - a, needle, needle_len);
    hi_len = MatchLength(old_ + b, size_ - b, needle, needle_len);
    if (lo_len >= hi_len) {
      *pos = a;
      return lo_len;
    }
    *pos = b;
    return hi_len;
  }

 private:
  static_assert(kShortestUsefulMatch == 9, "Hash reads nine bytes");
  uint64_t Hash(const uint8_t* p) const {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return ((x ^ (uint64_t{p[8]} << 56 | uint64_t{p[8]})) * 0x9E3779B97F4A7C15ull) >> filter_shift_;
  }

  const std::vector<Index>& sa_;
  const uint8_t* old_;
  int64_t size_;
  // As wide as the suffix array's entries, which they index.
  Index start_[65536];
  Index end_[65536];
  int filter_shift_;
  std::vector<uint64_t> filter_;
};

// One walk over the new file, taking far matches of `min_far_match` bytes or
// more.
template <typename Index>
void Walk(const SuffixIndex<Index>& index, std::span<const uint8_t> old_span, std::span<const uint8_t> new_span,
          int64_t min_far_match, DeltaStreams* out, const std::function<void(double)>& report) {
  const uint8_t* old_data = old_span.data();
  const uint8_t* new_data = new_span.data();
  const int64_t old_size = static_cast<int64_t>(old_span.size());
  const int64_t new_size = static_cast<int64_t>(new_span.size());
  auto old_at = [&](int64_t i) { return i >= 0 && i < old_size ? old_data[i] : -1; };

  int64_t scan = 0, len = 0, pos = 0;
  int64_t last_scan = 0, last_pos = 0, last_offset = 0;
  uint64_t zero_run = 0;  // zero differences since the last non-zero one
  bool last_far = true;   // the current alignment was reached by a far jump
  constexpr int64_t kReportEvery = 1 << 20;
  int64_t next_report = 0;
  while (scan < new_size) {
    if (report && scan >= next_report) {
      report(static_cast<double>(scan) / static_cast<double>(new_size));
      next_report = scan + kReportEvery;
    }
    // Walk forward until a match explains clearly more than keeping the
    // current alignment (old = new + last_offset) would.
    int64_t old_score = 0;
    int64_t scsc = scan += len;
    for (; scan < new_size; ++scan) {
      const bool searched = old_size > 0 && (new_size - scan < kShortestUsefulMatch || index.MayMatch(new_data + scan));
      len = searched ? index.Search(new_data + scan, new_size - scan, &pos) : 0;
      for (; scsc < scan + len; ++scsc) {
        if (old_at(scsc + last_offset) == new_data[scsc]) ++old_score;
      }
      if (len == old_score && len != 0) break;
      if (len > old_score + kMinGain && (len >= min_far_match || std::abs(pos - (scan + last_offset)) < kNearSeek)) {
        break;
      }
      // The byte at scan leaves the stretch that old_score stands for.
      if (old_at(scan + last_offset) == new_data[scan]) --old_score;
    }
    if (len == old_score && scan != new_size) continue;

    // Extend the previous alignment forwards from last_scan and the new one
    // backwards from scan, as far as at least half the bytes agree.
    int64_t len_f = 0;
    {
      int64_t s = 0, best = 0;
      for (int64_t i = 0; last_scan + i < scan && last_pos + i < old_size;) {
        if (old_data[last_pos + i] == new_data[last_scan + i]) ++s;
        ++i;
        if (s * 2 - i > best * 2 - len_f) {
          best = s;
          len_f = i;
        }
      }
    }
    int64_t len_b = 0;
    if (scan < new_size) {
      int64_t s = 0, best = 0;
      for (int64_t i = 1; scan >= last_scan + i && pos >= i; ++i) {
        if (old_data[pos - i] == new_data[scan - i]) ++s;
        if (s * 2 - i > best * 2 - len_b) {
          best = s;
          len_b = i;
        }
      }
    }
    // Where the two extensions overlap, split at the point that keeps the
    // most agreeing bytes.
    if (last_scan + len_f > scan - len_b) {
      int64_t overlap = (last_scan + len_f) - (scan - len_b);
      int64_t s = 0, best = 0, len_s = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (new_data[last_scan + len_f - overlap + i] == old_data[last_pos + len_f - overlap + i]) ++s;
        if (new_data[scan - len_b + i] == old_data[pos - len_b + i]) --s;
        if (s > best) {
          best = s;
          len_s = i + 1;
        }
      }
      len_f += len_s - overlap;
      len_b -= len_s;
    }
    // An alignment reached by a far jump is often a chance match; where its
    // extension is short and a third or more of its bytes differ, those
    // differences compress worse than the new bytes themselves.
    auto noisy = [&](int64_t new_at, int64_t old_at_pos, int64_t n) {
      if (n <= 0 || n >= kNearSeek) return false;
      int64_t differing = 0;
      for (int64_t i = 0; i < n; ++i) differing += new_data[new_at + i] != old_data[old_at_pos + i];
      return differing * 3 > n;
    };
    if (last_far && noisy(last_scan, last_pos, len_f)) len_f = 0;
    if (std::abs((pos - len_b) - (last_pos + len_f)) >= kNearSeek && noisy(scan - len_b, pos - len_b, len_b)) {
      len_b = 0;
    }

    for (int64_t i = 0; i < len_f; ++i) {
      uint8_t d = static_cast<uint8_t>(new_data[last_scan + i] - old_data[last_pos + i]);
      if (d == 0) {
        ++zero_run;
      } else {
        PutVarint(out->diff_gaps, zero_run);
        out->diff_values.push_back(d);
        zero_run = 0;
      }
    }
    int64_t extra_len = (scan - len_b) - (last_scan + len_f);
    out->extra.insert(out->extra.end(), new_data + last_scan + len_f, new_data + scan - len_b);
    PutVarint(out->diff_lengths, static_cast<uint64_t>(len_f));
    PutVarint(out->extra_lengths, static_cast<uint64_t>(extra_len));
    const int64_t seek = (pos - len_b) - (last_pos + len_f);
    PutVarint(out->seeks, ZigZag(seek));
    last_far = std::abs(seek) >= kNearSeek;

    last_scan = scan - len_b;
    last_pos = pos - len_b;
    last_offset = pos - scan;
  }
  PutVarint(out->diff_gaps, zero_run);
}

using TrialContext = std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)>;

// The coder of the trial packing, set once: a session reset between streams
// keeps its settings.
TrialContext MakeTrialContext() {
  TrialContext context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kTrialLevel);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_hashLog, kTrialTableLog);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_chainLog, kTrialTableLog);
  // A stream stays where it is while it is packed: the coder reads it there
  // instead of copying it into a window of its own.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_stableInBuffer, 1);
  return context;
}

// The streams' packed size by the trial packing. The packed bytes are only
// counted, through a small buffer, so the trial holds no copy of a stream.
uint64_t TrialSize(const DeltaStreams& streams, ZSTD_CCtx* context) {
  uint64_t total = 0;
  uint8_t chunk[1 << 16];
  for (const std::vector<uint8_t>* s : {&streams.diff_lengths, &streams.extra_lengths, &streams.seeks,
                                        &streams.diff_gaps, &streams.diff_values, &streams.extra}) {
    ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_CCtx_setPledgedSrcSize(context, s->size());
    ZSTD_inBuffer in{s->data(), s->size(), 0};
    for (;;) {
      ZSTD_outBuffer out{chunk, sizeof(chunk), 0};
      const size_t left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
      total += out.pos;
      // On an error (no memory for the coder's tables) no walk but the
      // first can be kept.
      if (ZSTD_isError(left)) return std::numeric_limits<uint64_t>::max();
      if (left == 0) break;
    }
  }
  return total;
}

// Empty streams with room set aside for the largest a walk over `new_size`
// bytes makes: the new bytes and the non-zero differences each hold at most
// the new size, so neither grows by copies of twice its size (only the pages
// they fill take memory); the gaps take about a byte per non-zero difference,
// so they are given the same room and, not grown by doubling, hold no slack.
DeltaStreams Reserved(size_t new_size) {
  DeltaStreams out;
  out.extra.reserve(new_size);
  out.diff_values.reserve(new_size);
  out.diff_gaps.reserve(new_size);
  return out;
}

// The walks, one per shortest far match of `min_far_matches`, and the delta
// of the one that packs smallest by the trial packing (the earlier on a tie;
// a single walk is not packed). Only the current walk's streams are held: a
// walk that wins before the last is made again at the end, which costs a
// walk's time where holding its streams would raise gen's peak by them.
template <typename Index>
DeltaStreams Compute(const std::vector<Index>& sa, std::span<const uint8_t> old_span,
                     std::span<const uint8_t> new_span, std::span<const int64_t> min_far_matches,
                     Progress* progress) {
  auto index = std::make_unique<SuffixIndex<Index>>(sa, old_span);
  const size_t walks = min_far_matches.size();
  TrialContext context = MakeTrialContext();
  DeltaStreams streams;
  auto walk = [&](size_t w, double done_before, double share) {
    streams = DeltaStreams();
    streams = Reserved(new_span.size());
    std::function<void(double)> report;
    if (progress) report = [&](double done) { progress->Update(done_before + done * share); };
    Walk(*index, old_span, new_span, min_far_matches[w], &streams, report);
  };
  size_t best = 0;
  uint64_t best_size = std::numeric_limits<uint64_t>::max();
  for (size_t w = 0; w < walks; ++w) {
    walk(w, static_cast<double>(w) / static_cast<double>(walks), 1.0 / static_cast<double>(walks));
    if (walks == 1) return streams;
    const uint64_t size = TrialSize(streams, context.get());
    if (w == 0 || size < best_size) {
      best_size = size;
      best = w;
    }
  }
  context.reset();
  if (best != walks - 1) walk(best, 1.0, 0.0);
  return streams;
}

}  // namespace

uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

bool GetVarint(std::span<const uint8_t> data, size_t* pos, uint64_t* value) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*pos >= data.size()) return false;
    uint8_t b = data[(*pos)++];
    if (shift == 63 && (b & 0x7E)) return false;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      *value = v;
      return true;
    }
  }
  return false;
}

std::vector<Stretch> ResemblingStretches(const DeltaStreams& streams) {
  std::vector<Stretch> out;
  uint64_t new_pos = 0, old_pos = 0, diff_len = 0, extra_len = 0, seek_code = 0;
  size_t diff_ctl = 0, extra_ctl = 0, seek_ctl = 0;
  while (GetVarint(streams.diff_lengths, &diff_ctl, &diff_len) &&
         GetVarint(streams.extra_lengths, &extra_ctl, &extra_len) &&
         GetVarint(streams.seeks, &seek_ctl, &seek_code)) {
    if (diff_len > 0) out.push_back({new_pos, old_pos, diff_len});
    new_pos += diff_len + extra_len;
    old_pos += diff_len + static_cast<uint64_t>(UnZigZag(seek_code));
  }
  return out;
}

namespace {
std::mutex g_matching_stage;
}  // namespace

HeavyStage::HeavyStage() : lock_(g_matching_stage) {
  // What the stages before freed is given back before this one takes its
  // share, so that gen's peak is this stage's and not that plus the heap's
  // leftovers.
  ReturnFreeMemory();
}

uint64_t MatchingMemory(uint64_t old_size) {
  const bool narrow = old_size <= static_cast<uint64_t>(std::numeric_limits<saidx_t>::max());
  const uint64_t suffixes = old_size * (narrow ? sizeof(saidx_t) : sizeof(saidx64_t));
  return suffixes + (uint64_t{1} << FilterBits(old_size)) / 8;
}

namespace {

DeltaStreams ComputeWalks(std::span<const uint8_t> old_data, std::span<const uint8_t> new_data,
                          std::span<const int64_t> min_far_matches, Progress* progress) {
  DeltaStreams out;
  const size_t n = old_data.size();
  if (n <= static_cast<size_t>(std::numeric_limits<saidx_t>::max())) {
    std::vector<saidx_t> sa(n);
    if (n > 0) divsufsort(old_data.data(), sa.data(), static_cast<saidx_t>(n));
    out = Compute(sa, old_data, new_data, min_far_matches, progress);
  } else {
    std::vector<saidx64_t> sa(n);
    divsufsort64(old_data.data(), sa.data(), static_cast<saidx64_t>(n));
    out = Compute(sa, old_data, new_data, min_far_matches, progress);
  }
  if (progress) progress->Update(1);
  return out;
}

}  // namespace

DeltaStreams ComputeDelta(std::span<const uint8_t> old_data, std::span<const uint8_t> new_data,
                          Progress* progress) {
  return ComputeWalks(old_data, new_data, std::span(kMinFarMatches).first(1), progress);
}

DeltaStreams ComputeTriedDelta(std::span<const uint8_t> old_data, std::span<const uint8_t> new_data,
                               Progress* progress) {
  return ComputeWalks(old_data, new_data, kMinFarMatches, progress);
}

bool ApplyDelta(const DeltaBase& old_data, const DeltaStreams& streams, uint64_t new_size,
                std::vector<uint8_t>* out, std::string* error) {
  const uint64_t old_size = old_data.size();
  const uint64_t head_size = old_data.head.size();
  // The steps must add up to the new size before that much is allocated.
  {
    uint64_t total = 0, diff_len = 0, extra_len = 0;
    size_t diff_ctl = 0, extra_ctl = 0;
    while (diff_ctl < streams.diff_lengths.size()) {
      if (!GetVarint(streams.diff_lengths, &diff_ctl, &diff_len) ||
          !GetVarint(streams.extra_lengths, &extra_ctl, &extra_len) || diff_len > new_size - total ||
          extra_len > new_size - total - diff_len) {
        *error = "the delta's steps do not add up to the new size";
        return false;
      }
      total += diff_len + extra_len;
    }
    if (total != new_size) {
      *error = "the delta's steps do not add up to the new size";
      return false;
    }
  }
  // The new file is appended into reserved room rather than zeroed first and
  // then overwritten: one pass over its pages instead of two.
  out->clear();
  out->reserve(new_size);
  uint64_t new_pos = 0, old_pos = 0, extra_pos = 0, value_pos = 0;
  size_t diff_ctl = 0, extra_ctl = 0, seek_ctl = 0, gap_pos = 0;
  uint64_t zeros = 0;  // zero differences before the next non-zero one
  if (!GetVarint(streams.diff_gaps, &gap_pos, &zeros)) {
    *error = "the delta's difference gaps are cut short";
    return false;
  }
  while (diff_ctl < streams.diff_lengths.size()) {
    uint64_t diff_len, extra_len, seek_code;
    if (!GetVarint(streams.diff_lengths, &diff_ctl, &diff_len) ||
        !GetVarint(streams.extra_lengths, &extra_ctl, &extra_len) ||
        !GetVarint(streams.seeks, &seek_ctl, &seek_code)) {
      *error = "the delta's control streams are cut short";
      return false;
    }
    if (diff_len > new_size - new_pos || diff_len > old_size - old_pos) {
      *error = "the delta reads beyond the old file or writes beyond the new file";
      return false;
    }
    // The stretch may start in the head and run on into the tail.
    const uint64_t from_head = old_pos < head_size ? std::min(diff_len, head_size - old_pos) : 0;
    if (from_head > 0) {
      const uint8_t* from = old_data.head.data() + old_pos;
      out->insert(out->end(), from, from + from_head);
    }
    if (diff_len > from_head) {
      const uint8_t* from = old_data.tail.data() + (old_pos + from_head - head_size);
      out->insert(out->end(), from, from + (diff_len - from_head));
    }
    uint8_t* dst = out->data() + new_pos;
    // Add the non-zero differences that fall into this stretch.
    for (uint64_t i = 0;;) {
      if (zeros >= diff_len - i) {
        zeros -= diff_len - i;
        break;
      }
      i += zeros;
      if (value_pos >= streams.diff_values.size()) {
        *error = "the delta's difference values are cut short";
        return false;
      }
      dst[i++] += streams.diff_values[value_pos++];
      if (!GetVarint(streams.diff_gaps, &gap_pos, &zeros)) {
        *error = "the delta's difference gaps are cut short";
        return false;
      }
    }
    new_pos += diff_len;
    old_pos += diff_len;

    if (extra_len > new_size - new_pos || extra_len > streams.extra.size() - extra_pos) {
      *error = "the delta writes beyond the new file or reads beyond its new-byte stream";
      return false;
    }
    const uint8_t* extra = streams.extra.data() + extra_pos;
    out->insert(out->end(), extra, extra + extra_len);
    new_pos += extra_len;
    extra_pos += extra_len;

    int64_t seek = UnZigZag(seek_code);
    if (seek < 0 ? static_cast<uint64_t>(-(seek + 1)) >= old_pos
                 : static_cast<uint64_t>(seek) > old_size - old_pos) {
      *error = "the delta moves outside the old file";
      return false;
    }
    old_pos += static_cast<uint64_t>(seek);
  }
  if (new_pos != new_size || zeros != 0 || gap_pos != streams.diff_gaps.size() ||
      value_pos != streams.diff_values.size() || extra_pos != streams.extra.size() ||
      extra_ctl != streams.extra_lengths.size() || seek_ctl != streams.seeks.size()) {
    *error = "the delta does not account for the whole new file";
    return false;
  }
  return true;
}

}  // namespace differ
