/*
 * Saves the old bytes of a buffer as it changes, so that Restore can put them back. A change
 * starting at or past end_, where the furthest change so far ends, costs one bit and one old byte
 * per byte altered; one starting earlier saves its whole range as a block.
 */
#include "tools/differ/undo_log.h"

#include <algorithm>
#include <cstring>

namespace differ {

UndoLog::UndoLog(std::span<uint8_t> buffer) : buffer_(buffer) {}

// Positions must rise from call to call: old_values_ stores none, so its order has to match the
// ascending bits of changed_. Position 130 is bit 2 of word 2.
void UndoLog::Set(uint64_t pos, uint8_t value) {
  if (buffer_[pos] == value) return;
  if (changed_.empty()) changed_.assign((buffer_.size() + 63) / 64, 0);
  old_values_.push_back(buffer_[pos]);
  changed_[pos / 64] |= uint64_t{1} << (pos % 64);
  buffer_[pos] = value;
}

void UndoLog::Write(uint64_t pos, std::span<const uint8_t> bytes) {
  if (pos < end_) {
    const std::span<uint8_t> at = buffer_.subspan(pos, bytes.size());
    if (!std::equal(bytes.begin(), bytes.end(), at.begin())) {
      blocks_.push_back({pos, std::vector<uint8_t>(at.begin(), at.end())});
      std::copy(bytes.begin(), bytes.end(), at.begin());
    }
  } else {
    for (size_t k = 0; k < bytes.size(); ++k) Set(pos + k, bytes[k]);
  }
  // An overlapping write may stop short of end_, which must not move back.
  end_ = std::max<uint64_t>(end_, pos + bytes.size());
}

void UndoLog::Clear(uint64_t pos, uint64_t n) {
  if (pos < end_) {
    const std::vector<uint8_t> zeros(n, 0);
    Write(pos, zeros);
    return;
  }
  for (uint64_t k = 0; k < n; ++k) Set(pos + k, 0);
  end_ = pos + n;
}

void UndoLog::ShrinkToFit() {
  old_values_.shrink_to_fit();
  blocks_.shrink_to_fit();
}

void UndoLog::Restore() noexcept {
  // A block was made after the changes it overlaps (every later change lies
  // after it), so the blocks go back first, the last one first.
  for (size_t k = blocks_.size(); k-- > 0;) {
    std::memcpy(buffer_.data() + blocks_[k].pos, blocks_[k].old_bytes.data(), blocks_[k].old_bytes.size());
  }
  size_t next = 0;
  for (size_t w = 0; w < changed_.size(); ++w) {
    // Takes the lowest set bit first, the order in which Set saved the values.
    for (uint64_t bits = changed_[w]; bits != 0; bits &= bits - 1) {
      buffer_[w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits))] = old_values_[next++];
    }
  }
  blocks_ = {};
  changed_ = {};
  old_values_ = {};
  end_ = 0;
}

}  // namespace differ
