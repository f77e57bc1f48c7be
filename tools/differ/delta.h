// The delta between two byte strings as three streams, in the manner of
// bsdiff: the new file is cut into stretches that resemble a stretch of the old
// file (stored as byte-wise differences against it, mostly zeros) and
// stretches of new bytes (stored as they are).
//
//   control: per step three LEB128 numbers: the length of the resembling
//            stretch, the length of the new-byte stretch, and the zigzag-coded
//            move of the old position that follows them. The three numbers
//            are kept in three columns, one stream each, since each column
//            compresses better on its own.
//   diff:    new[i] - old[j] (mod 256) for every byte of the resembling
//            stretches, in order. Mostly zeros, so kept sparse in two
//            streams: the gaps (LEB128 counts of zeros before each non-zero
//            difference, then the count of zeros after the last) and the
//            non-zero values.
//   extra:   the new-byte stretches, in order.
//
// Rebuilding reads the old file at any position, so it is held in memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tools/differ/progress.h"

namespace differ {

struct DeltaStreams {
  std::vector<uint8_t> diff_lengths;
  std::vector<uint8_t> extra_lengths;
  std::vector<uint8_t> seeks;
  std::vector<uint8_t> diff_gaps;
  std::vector<uint8_t> diff_values;
  std::vector<uint8_t> extra;
};

// Finds the stretches with a suffix array of `old_data` (libdivsufsort).
// Memory: the suffix array (4 bytes per old byte, 8 above 2 GiB), a match
// bitmap (1 byte per old byte), and the streams (the new bytes and the
// non-zero differences hold at most the new size together, plus the gap and
// control columns).
// With `progress`, reports how far through the new file the walk is.
DeltaStreams ComputeDelta(std::span<const uint8_t> old_data, std::span<const uint8_t> new_data,
                          Progress* progress = nullptr);

// As ComputeDelta, but walks the new file a few times, each time taking a
// different shortest far match (ComputeDelta's first), from the same suffix
// array, and keeps the delta whose streams a quick zstd trial packs
// smallest: the streams gen packs. A compiler's idioms make short far matches
// cost more than they save in some programs, while they bring back moved code
// in others. ComputeDelta's stretches, not these, are what the executable map
// is built from: it predicts references better from the short matches.
// Memory: ComputeDelta's, with the streams of one walk at a time (a winner
// before the last is walked again) and the trial's zstd tables (about 2 MB).
DeltaStreams ComputeTriedDelta(std::span<const uint8_t> old_data, std::span<const uint8_t> new_data,
                               Progress* progress = nullptr);

// The old file a delta is applied to, possibly in two pieces laid end to end
// (a setup bin and the NSIS stubs), so that apply need not join them in a
// copy as large as the old file.
struct DeltaBase {
  std::span<const uint8_t> head;
  std::span<const uint8_t> tail;
  uint64_t size() const { return head.size() + tail.size(); }
};

// The memory ComputeDelta's index of an old file of `old_size` bytes takes:
// its suffix array and its match filter.
uint64_t MatchingMemory(uint64_t old_size);

// Gen makes several deltas on threads side by side. While one matches it
// holds a suffix array and a match filter of its old file (five to six bytes
// per old byte) and often copies of both files it works on; while it packs
// its streams, zstd's tables (tens of MiB at the level patches use). All of
// them at once would multiply gen's memory by the number of threads, so each
// such stage, its copies included, runs while holding a HeavyStage: only one
// exists at a time in the process (the others wait for it), and gen's peak is
// that of its largest stage (each starts by giving the heap's free memory
// back, free_memory.h). Not reentrant: a thread that holds one must not make
// another.
class HeavyStage {
 public:
  HeavyStage();
  HeavyStage(const HeavyStage&) = delete;
  HeavyStage& operator=(const HeavyStage&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Rebuilds the new file of `new_size` bytes into `out`. Every length and
// position in the streams is checked against the old file, the new size and
// the streams' own lengths; on an inconsistent delta returns false with the
// reason in `error`, and nothing outside the streams and the old file is read.
bool ApplyDelta(const DeltaBase& old_data, const DeltaStreams& streams, uint64_t new_size,
                std::vector<uint8_t>* out, std::string* error);
inline bool ApplyDelta(std::span<const uint8_t> old_data, const DeltaStreams& streams, uint64_t new_size,
                       std::vector<uint8_t>* out, std::string* error) {
  return ApplyDelta(DeltaBase{old_data, {}}, streams, new_size, out, error);
}

// A resembling stretch of a delta: `length` bytes of the new file from
// `new_pos` on resemble the old file from `old_pos` on.
struct Stretch {
  uint64_t new_pos = 0;
  uint64_t old_pos = 0;
  uint64_t length = 0;
};

// The non-empty resembling stretches of a delta made by ComputeDelta, in
// order of the new file.
std::vector<Stretch> ResemblingStretches(const DeltaStreams& streams);

// The LEB128 numbers of the streams. GetVarint reads one number of at most 64
// bits at `*pos` and moves past it; false at the end of the data or on an
// overlong encoding.
void PutVarint(std::vector<uint8_t>& out, uint64_t v);
bool GetVarint(std::span<const uint8_t> data, size_t* pos, uint64_t* value);
// Signed numbers as the seek column stores them: (v << 1) ^ (v >> 63).
uint64_t ZigZag(int64_t v);
int64_t UnZigZag(uint64_t v);

}  // namespace differ
