// The undo log puts a buffer back byte for byte, whatever order the changes
// came in (in order, overlapping earlier ones, writing what was there),
// when asked and when it goes, an exception's unwinding included.
#include "tools/differ/undo_log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A buffer of `n` bytes, no two neighbours alike, a few of them zero.
Bytes Buffer(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 7 == 0 ? 0 : i * 37 + 1);
  return b;
}

struct Change {
  uint64_t pos;
  Bytes bytes;  // empty: `clear` zeros
  uint64_t clear = 0;
};

void Make(differ::UndoLog& log, const Change& c) {
  if (c.bytes.empty()) {
    log.Clear(c.pos, c.clear);
  } else {
    log.Write(c.pos, c.bytes);
  }
}

TEST(UndoLog, PutsTheBufferBack) {
  struct Case {
    const char* name;
    std::vector<Change> changes;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"what was there", {{10, {Buffer(200)[10], Buffer(200)[11]}}, {14, {}, 0}}, false},
      {"zeros over a zero", {{7, {}, 1}, {14, {}, 1}}, false},
      {"in order", {{0, {1, 2, 3}}, {3, {}, 4}, {64, {9, 9, 9, 9, 9, 9, 9, 9}}, {199, {5}}}, true},
      {"across words", {{60, {}, 10}, {127, {4, 4, 4}}}, true},
      {"an overlap", {{20, {}, 30}, {25, {8, 8}}, {100, {6}}}, true},
      {"before every other", {{150, {1, 1}}, {90, {2, 2, 2}}, {10, {}, 100}, {190, {3}}}, true},
      {"a block overlapping one", {{50, {}, 10}, {40, {7}, 0}, {45, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}, true},
  };
  for (const Case& c : cases) {
    const Bytes original = Buffer(200);
    Bytes buffer = original;
    Bytes expected = original;
    differ::UndoLog log(buffer);
    for (const Change& change : c.changes) {
      Make(log, change);
      for (uint64_t k = 0; k < std::max<uint64_t>(change.bytes.size(), change.clear); ++k) {
        expected[change.pos + k] = change.bytes.empty() ? 0 : change.bytes[k];
      }
    }
    EXPECT_TRUE(buffer == expected) << c.name << ": the changes were not made";
    EXPECT_EQ(log.Changed(), c.changed) << c.name;
    log.ShrinkToFit();
    log.Restore();
    EXPECT_TRUE(buffer == original) << c.name;
    EXPECT_FALSE(log.Changed()) << c.name;
    // Emptied: a second restore leaves later changes made without the log.
    buffer[3] = 0xEE;
    log.Restore();
    EXPECT_EQ(buffer[3], 0xEE) << c.name;
  }
}

TEST(UndoLog, PutsTheBufferBackWhenItGoes) {
  const Bytes original = Buffer(100);
  Bytes buffer = original;
  try {
    differ::UndoLog log(buffer);
    log.Write(30, Bytes{1, 2, 3});
    log.Clear(5, 20);
    throw std::runtime_error("the stage failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(buffer == original);
}

}  // namespace
