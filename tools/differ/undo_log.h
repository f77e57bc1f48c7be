// Changes made in place in a large buffer, kept so that they can be undone:
// gen changes its own copies of the old and new files for a while (blanks
// references, rewrites them) rather than holding changed copies beside them.
//
// The log keeps, for every byte a change gave a new value, its old value; a
// bit per byte of the buffer says which bytes those are, and their old
// values are kept in order of position, so the log takes an eighth of the
// buffer and a byte per changed byte. A change at or after the end of every
// change before it goes there; one before that end (rare) keeps the bytes it
// overwrites as a block of its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace differ {

class UndoLog {
 public:
  // A log of the changes to `buffer`, which it puts back when it goes (on an
  // exception too) unless Restore did so already.
  explicit UndoLog(std::span<uint8_t> buffer);
  ~UndoLog() { Restore(); }
  UndoLog(const UndoLog&) = delete;
  UndoLog& operator=(const UndoLog&) = delete;

  // Writes `bytes` at `pos` of the buffer (inside it), keeping what they
  // replace.
  void Write(uint64_t pos, std::span<const uint8_t> bytes);
  // Writes `n` zeros at `pos`.
  void Clear(uint64_t pos, uint64_t n);

  // Gives back the room the log grew by beyond what it holds: once the
  // changes are made, before what they are made for takes its memory.
  void ShrinkToFit();

  // Whether a change gave some byte a new value.
  bool Changed() const { return !old_values_.empty() || !blocks_.empty(); }

  // Puts every changed byte back, and empties the log.
  void Restore() noexcept;

 private:
  struct Block {
    uint64_t pos = 0;
    std::vector<uint8_t> old_bytes;
  };
  void Set(uint64_t pos, uint8_t value);

  std::span<uint8_t> buffer_;
  std::vector<uint64_t> changed_;     // a bit per byte of the buffer, allocated at the first change
  std::vector<uint8_t> old_values_;   // of the bytes changed_ marks, in order of position
  std::vector<Block> blocks_;         // the changes before the end of an earlier one, in order
  uint64_t end_ = 0;                  // the end of the changes so far
};

}  // namespace differ
