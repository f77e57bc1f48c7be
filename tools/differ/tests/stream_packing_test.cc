// Packing streams side by side: whatever the memory budget, each stream is
// packed to exactly the bytes it gets alone, each by the coder that packs it
// smaller, and the caller hears of each stream once.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/differ/codecs.h"
#include "tools/differ/stream_packing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Streams as a delta has them: empty, a few bytes, mostly zeros, text with
// noise, and noise alone, of different sizes so their trials take different
// memory and finish in a different order than they start.
std::vector<Bytes> Streams() {
  std::vector<Bytes> out;
  out.push_back({});
  out.push_back({1, 2, 3});
  Bytes zeros(200000, 0);
  for (size_t i = 0; i < zeros.size(); i += 977) zeros[i] = static_cast<uint8_t>(i);
  out.push_back(zeros);
  const std::string noise = testing_support::RandomBytes(300000, 11);
  Bytes text(300000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = (i % 61 < 55) ? "new program code "[i % 17] : noise[i];
  out.push_back(text);
  out.push_back(Bytes(noise.begin(), noise.begin() + 40000));
  return out;
}

class PackStreams : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PackStreams, SameBytesAsAloneWhateverTheBudget) {
  const std::vector<Bytes> streams = Streams();
  std::vector<std::span<const uint8_t>> spans(streams.begin(), streams.end());
  std::mutex mutex;
  std::multiset<size_t> heard;
  const std::vector<Bytes> packed = differ::PackStreams(spans, GetParam(), [&](size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    heard.insert(i);
  });
  ASSERT_EQ(packed.size(), streams.size());
  std::multiset<size_t> each;
  std::set<uint8_t> coders;
  for (size_t i = 0; i < streams.size(); ++i) {
    EXPECT_TRUE(packed[i] == differ::PackStream(streams[i])) << "stream " << i;
    each.insert(i);
    ASSERT_FALSE(packed[i].empty());
    coders.insert(packed[i][0]);
  }
  EXPECT_EQ(heard, each);
  // Short streams go to zstd, the others to LZMA.
  EXPECT_EQ(coders, (std::set<uint8_t>{differ::kCoderZstd, differ::kCoderLzma}));
}

// No budget (one trial at a time), room for a few of the small trials, and
// room for all of them.
INSTANTIATE_TEST_SUITE_P(Budgets, PackStreams, ::testing::Values(0, 8u << 20, uint64_t{1} << 40));

TEST(PackStream, TheSmallestLzmaTrialAgainstZstd) {
  for (const Bytes& stream : Streams()) {
    const Bytes packed = differ::PackStream(stream);
    ASSERT_FALSE(packed.empty());
    size_t smallest = SIZE_MAX;
    for (int t = 0; t < differ::kLzmaTrials; ++t) {
      smallest = std::min(smallest, differ::EncodeLzmaTrial(stream, t).size());
    }
    if (packed[0] == differ::kCoderLzma) {
      EXPECT_EQ(packed.size(), smallest + 1);
    } else {
      EXPECT_LE(packed.size(), smallest + 1);
    }
  }
}

}  // namespace
