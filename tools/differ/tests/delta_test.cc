// The delta engine and the patch reader called directly: streams that do not
// fit the old file, the new size or each other are refused, and an intact
// patch (integrity digest recomputed) with forged sizes is refused before
// anything is allocated for them. Gen's matching stages take turns across
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/x86_code.h"
#include "tools/differ/delta.h"
#include "tools/differ/patch_format.h"
#include "tools/differ/tests/patch_reseal.h"

namespace {

using differ::DeltaStreams;
using differ_testing::Reseal;
using testing_support::RandomBytes;
using testing_support::Repeated;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Varints(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) {
    while (v >= 0x80) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

TEST(HeavyStage, OneAtATimeAcrossThreads) {
  std::optional<differ::HeavyStage> first(std::in_place);
  std::atomic<bool> released{false}, second_in{false};
  std::thread other([&] {
    differ::HeavyStage stage;
    second_in = true;
    EXPECT_TRUE(released.load());
  });
  // The other thread has had time to reach its stage and must be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_in.load());
  released = true;
  first.reset();
  other.join();
  EXPECT_TRUE(second_in.load());
  // Released, a stage can be taken again on the same thread.
  differ::HeavyStage again;
}

TEST(ApplyDelta, RebuildsFromHandWrittenStreams) {
  // From "abcdef": "ab", the new bytes "XY", skip 2 (zigzag 4), "ef", move
  // back 5 (zigzag 9) to "bc" and add 1 and 2 to its bytes: four zero
  // differences, then 1, then 2, then no more zeros.
  DeltaStreams s{Varints({2, 2, 2}), Varints({2, 0, 0}), Varints({4, 9, 0}), Varints({4, 0, 0}), {1, 2},
                 Bytes("XY")};
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(differ::ApplyDelta(Bytes("abcdef"), s, 8, &out, &error)) << error;
  EXPECT_EQ(std::string(out.begin(), out.end()), "abXYefce");
}

// An old file in two pieces (a setup bin and the NSIS stubs) reads as the two
// laid end to end, a stretch across the seam too; reading past the second is
// refused as past one whole file.
TEST(ApplyDelta, ReadsAnOldFileOfTwoPieces) {
  DeltaStreams s{Varints({2, 2, 2}), Varints({2, 0, 0}), Varints({4, 9, 0}), Varints({4, 0, 0}), {1, 2},
                 Bytes("XY")};
  const std::vector<uint8_t> whole = Bytes("abcdef");
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::span<const uint8_t> old(whole);
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(differ::ApplyDelta(differ::DeltaBase{old.first(cut), old.subspan(cut)}, s, 8, &out, &error))
        << error;
    EXPECT_EQ(std::string(out.begin(), out.end()), "abXYefce");
    DeltaStreams past{Varints({7}), Varints({0}), Varints({0}), Varints({7}), {}, {}};
    EXPECT_FALSE(differ::ApplyDelta(differ::DeltaBase{old.first(cut), old.subspan(cut)}, past, 7, &out, &error));
  }
}

struct BadDelta {
  const char* name;
  DeltaStreams streams;
  uint64_t new_size;
};

class ApplyDeltaRefuses : public ::testing::TestWithParam<BadDelta> {};

TEST_P(ApplyDeltaRefuses, InconsistentStreams) {
  const BadDelta& c = GetParam();
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(differ::ApplyDelta(Bytes("abcdef"), c.streams, c.new_size, &out, &error));
  EXPECT_FALSE(error.empty());
}

// Steps as (difference length, new-byte length, seek code) columns.
DeltaStreams Steps(std::initializer_list<uint64_t> diff_lengths, std::initializer_list<uint64_t> extra_lengths,
                   std::initializer_list<uint64_t> seeks, std::vector<uint8_t> gaps, std::vector<uint8_t> values,
                   const std::string& extra) {
  return {Varints(diff_lengths), Varints(extra_lengths), Varints(seeks), gaps, values, Bytes(extra)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyDeltaRefuses,
    ::testing::Values(
        BadDelta{"reads_past_old", Steps({7}, {0}, {0}, Varints({7}), {}, ""), 7},
        BadDelta{"writes_past_new", Steps({4}, {2}, {0}, Varints({4}), {}, "xy"), 5},
        BadDelta{"difference_values_short", Steps({4}, {0}, {0}, Varints({3}), {}, ""), 4},
        BadDelta{"difference_gaps_short", Steps({4}, {0}, {0}, Varints({1}), {5}, ""), 4},
        BadDelta{"no_gaps_at_all", Steps({0}, {1}, {0}, {}, {}, "x"), 1},
        BadDelta{"unused_differences", Steps({2}, {0}, {0}, Varints({2, 0}), {}, ""), 2},
        BadDelta{"zeros_beyond_the_stretches", Steps({2}, {0}, {0}, Varints({3}), {}, ""), 2},
        BadDelta{"extra_stream_short", Steps({0}, {3}, {0}, Varints({0}), {}, "xy"), 3},
        BadDelta{"seek_before_start", Steps({2}, {0}, {5}, Varints({2}), {}, ""), 2},
        BadDelta{"seek_past_end", Steps({2}, {0}, {10}, Varints({2}), {}, ""), 2},
        BadDelta{"seek_most_negative", Steps({0}, {1}, {~uint64_t{0}}, Varints({0}), {}, "x"), 1},
        BadDelta{"huge_length", Steps({~uint64_t{0}}, {0}, {0}, Varints({0}), {}, ""), 0},
        BadDelta{"columns_of_unequal_length", Steps({1, 1}, {0}, {0, 0}, Varints({2}), {}, ""), 2},
        BadDelta{"cut_varint", {{0x80}, Varints({0}), Varints({0}), Varints({0}), {}, {}}, 0},
        BadDelta{"overlong_varint",
                 {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, Varints({0}), Varints({0}),
                  Varints({0}), {}, {}},
                 0},
        BadDelta{"short_of_new_size", Steps({2}, {0}, {0}, Varints({2}), {}, ""), 3},
        BadDelta{"unused_extra_bytes", Steps({0}, {1}, {0}, Varints({0}), {}, "xy"), 1},
        BadDelta{"unused_seeks", Steps({0}, {1}, {0, 0}, Varints({0}), {}, "x"), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// New bytes that the end of the old file holds are found there: a suffix of
// the old file that ends inside the searched bytes sorts before them, and a
// search that took it for a larger one found only a few bytes of the run and
// left the rest as new bytes, after comparing the run at every position.
struct TailCase {
  const char* name;
  std::string old_file;
  std::string new_file;
};

class DeltaFindsTheOldFilesEnd : public ::testing::TestWithParam<TailCase> {};

TEST_P(DeltaFindsTheOldFilesEnd, WithoutNewBytes) {
  const TailCase& c = GetParam();
  DeltaStreams streams = differ::ComputeDelta(Bytes(c.old_file), Bytes(c.new_file), nullptr);
  EXPECT_LE(streams.extra.size(), 16u);
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(differ::ApplyDelta(Bytes(c.old_file), streams, c.new_file.size(), &out, &error)) << error;
  EXPECT_TRUE(out == Bytes(c.new_file));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DeltaFindsTheOldFilesEnd,
    ::testing::Values(
        TailCase{"zeros", RandomBytes(3000, 1) + std::string(40000, '\0'), std::string(30000, '\0')},
        TailCase{"pattern", RandomBytes(3000, 2) + Repeated("ab", 20000), Repeated("ba", 15000)},
        TailCase{"whole_tail", RandomBytes(3000, 3) + Repeated("xyz", 9000), Repeated("xyz", 9000)}),
    [](const auto& info) { return std::string(info.param.name); });

// A new file of short chunks of a random old file, each from far from the
// one before, after a few fresh random bytes each, the last chunk ending the
// file. As new bytes the chunks would cost all their bytes, so the delta kept
// takes the chunks its walks can take (a walk that leaves them as new bytes
// packs larger and must lose); chunks shorter than every walk's shortest far
// match are left as new bytes, and the delta rebuilds the file either way.
struct FarChunkCase {
  const char* name;
  size_t chunk;
  double taken;  // the least share of the chunks' bytes the stretches hold
};

class DeltaTakesFarChunks : public ::testing::TestWithParam<FarChunkCase> {};

TEST_P(DeltaTakesFarChunks, AsTheyPay) {
  const FarChunkCase& c = GetParam();
  const std::string old_file = RandomBytes(1 << 20, 7);
  const std::string fresh = RandomBytes(1 << 16, 8);
  std::mt19937 random(9);
  std::string new_file;
  size_t chunk_bytes = 0;
  for (size_t i = 0; i < 2000; ++i) {
    new_file += fresh.substr(i * 8 % (fresh.size() - 8), 8);
    new_file += old_file.substr(random() % (old_file.size() - c.chunk), c.chunk);
    chunk_bytes += c.chunk;
  }
  DeltaStreams streams = differ::ComputeTriedDelta(Bytes(old_file), Bytes(new_file), nullptr);
  uint64_t stretched = 0;
  for (const differ::Stretch& s : differ::ResemblingStretches(streams)) stretched += s.length;
  EXPECT_GE(static_cast<double>(stretched), c.taken * static_cast<double>(chunk_bytes));
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(differ::ApplyDelta(Bytes(old_file), streams, new_file.size(), &out, &error)) << error;
  EXPECT_TRUE(out == Bytes(new_file));
}

INSTANTIATE_TEST_SUITE_P(Lengths, DeltaTakesFarChunks,
                         ::testing::Values(FarChunkCase{"refused_by_every_walk", 12, 0},
                                           FarChunkCase{"taken_by_the_shortest_walk_only", 20, 0.9},
                                           FarChunkCase{"taken_by_two_walks", 30, 0.9},
                                           FarChunkCase{"taken_by_every_walk", 48, 0.9}),
                         [](const auto& info) { return std::string(info.param.name); });

// What reading `patch` and rebuilding from `old_file` gives: the reader's
// error, "rebuilt" for `new_file`'s bytes, or "wrong bytes".
std::string ReadAndRebuild(const std::vector<uint8_t>& patch, const std::vector<uint8_t>& old_file,
                           const std::vector<uint8_t>& new_file) {
  differ::PatchHeader header;
  DeltaStreams streams;
  std::string error;
  if (!differ::ReadPatch(patch, &header, &streams, &error)) return error;
  std::vector<uint8_t> rebuilt;
  if (!differ::RebuildNewFile(header, streams, old_file, &rebuilt, &error)) return error;
  return rebuilt == new_file ? "rebuilt" : "wrong bytes";
}

// Header field offsets.
constexpr size_t kFlagsAt = 12;
constexpr size_t kNewSizeAt = 24;
constexpr size_t kStreamSizesAt = 96;

void PutU64(std::vector<uint8_t>* patch, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*patch)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Over a pair of random bytes, whose patch goes without the branch filter,
// and a pair of call-heavy code with bytes inserted in front of most calls,
// whose patch goes with it.
class PatchReader : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const bool code = GetParam();
    if (code) {
      old_ = Bytes(testing_support::X86CallCode(3000, 1));
      new_ = Bytes(testing_support::X86CallCode(3000, 1, 100, 50));
    } else {
      old_ = Bytes(testing_support::RandomBytes(4000, 1));
      new_ = old_;
      new_.insert(new_.begin() + 100, 50, 'x');
    }
    patch_ = differ::MakePatch(old_, new_);
    ASSERT_EQ(patch_[kFlagsAt], (code ? differ::kFlagBranchFilter : 0) | differ::kFlagStreamCoders);
  }
  std::string Read(const std::vector<uint8_t>& patch) const { return ReadAndRebuild(patch, old_, new_); }
  std::vector<uint8_t> old_, new_, patch_;
};

TEST_P(PatchReader, IntactPatch) { EXPECT_EQ(Read(patch_), "rebuilt"); }

TEST_P(PatchReader, ForgedSizesBehindAValidDigest) {
  struct Forgery {
    size_t at;
    uint64_t value;
    const char* fragment;
  };
  for (const Forgery& f : {
           Forgery{kNewSizeAt, ~uint64_t{0}, "do not add up to the new size"},
           Forgery{kNewSizeAt, 10, "inconsistent stream sizes"},
           // the unpacked sizes of the gaps and of the non-zero differences
           Forgery{kStreamSizesAt + 3 * 16, ~uint64_t{0} - 5, "inconsistent stream sizes"},
           Forgery{kStreamSizesAt + 4 * 16, uint64_t{1} << 20, "inconsistent stream sizes"},
           // a control column far larger than its packed bytes can hold
           Forgery{kStreamSizesAt, uint64_t{1} << 40, "inconsistent stream sizes"},
           // a packed size beyond the end of the patch
           Forgery{kStreamSizesAt + 8, ~uint64_t{0}, "truncated"},
       }) {
    SCOPED_TRACE(f.at);
    std::vector<uint8_t> bad = patch_;
    PutU64(&bad, f.at, f.value);
    Reseal(bad);
    EXPECT_NE(Read(bad).find(f.fragment), std::string::npos) << Read(bad);
  }
}

TEST_P(PatchReader, UnknownFlags) {
  for (size_t at : {kFlagsAt, kFlagsAt + 3}) {
    std::vector<uint8_t> bad = patch_;
    bad[at] |= at == kFlagsAt ? 4 : 0x80;
    Reseal(bad);
    EXPECT_EQ(Read(bad), "the patch uses unknown flags");
  }
}

// Random bytes hold next to no call the filter converts, so turning the flag
// matters only on the code pair.
class FilteredPatchReader : public PatchReader {};

TEST_P(FilteredPatchReader, BranchFilterFlagTurned) {
  // The delta rebuilds other bytes than the new file's, and the digest check
  // catches them.
  std::vector<uint8_t> bad = patch_;
  bad[kFlagsAt] ^= differ::kFlagBranchFilter;
  Reseal(bad);
  EXPECT_EQ(Read(bad), "the rebuilt file does not have the digest the patch names");
}

TEST_P(PatchReader, ForgedStreamBehindAValidDigest) {
  // The stream is a valid zstd frame, but not of the size the header names.
  std::vector<uint8_t> bad = patch_;
  PutU64(&bad, kStreamSizesAt, 12345);
  Reseal(bad);
  EXPECT_NE(Read(bad).find("does not hold the size"), std::string::npos) << Read(bad);
}

TEST_P(PatchReader, WrongNewDigest) {
  std::vector<uint8_t> bad = patch_;
  bad[64] ^= 1;
  Reseal(bad);
  EXPECT_EQ(Read(bad), "the rebuilt file does not have the digest the patch names");
}

// `count` words drawn from a small vocabulary.
std::string Words(size_t count, uint32_t seed) {
  static const char* const kWords[] = {"patch", "delta", "stream", "update", "release", "window", "program",
                                       "library", "version", "install", "service", "folder", "setting", "file"};
  std::mt19937 rng(seed);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += kWords[rng() % std::size(kWords)];
    out += rng() % 9 == 0 ? ".\n" : " ";
  }
  return out;
}

// A pair whose new bytes are some KiB of fresh text, which LZMA packs
// smaller than zstd, beside a few short columns, which zstd packs smaller.
class StreamCoders : public ::testing::Test {
 protected:
  static constexpr size_t kNewBytes = 5;
  void SetUp() override {
    old_ = Bytes(testing_support::RandomBytes(4000, 14));
    new_ = old_;
    const std::vector<uint8_t> fresh = Bytes(Words(4000, 99));
    new_.insert(new_.begin() + 2000, fresh.begin(), fresh.end());
    patch_ = differ::MakePatch(old_, new_);
  }
  uint64_t Get(size_t at) const {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | patch_[at + i];
    return v;
  }
  // Where stream `i`'s packed bytes start (a version-1 patch).
  size_t StreamAt(size_t i) const {
    size_t at = differ::kHeaderSize;
    for (size_t j = 0; j < i; ++j) at += Get(kStreamSizesAt + 16 * j + 8);
    return at;
  }
  // The patch with the new-byte stream's packed bytes edited by `edit` and
  // its unpacked size by `raw_delta`, sealed again.
  std::vector<uint8_t> Edited(const std::function<void(std::vector<uint8_t>&)>& edit, int64_t raw_delta = 0) const {
    const size_t at = StreamAt(kNewBytes), entry = kStreamSizesAt + 16 * kNewBytes;
    std::vector<uint8_t> stream(patch_.begin() + at, patch_.begin() + at + Get(entry + 8));
    edit(stream);
    std::vector<uint8_t> bad = patch_;
    bad.erase(bad.begin() + at, bad.begin() + at + Get(entry + 8));
    bad.insert(bad.begin() + at, stream.begin(), stream.end());
    PutU64(&bad, entry, Get(entry) + raw_delta);
    PutU64(&bad, entry + 8, stream.size());
    Reseal(bad);
    return bad;
  }
  std::string Read(const std::vector<uint8_t>& patch) const { return ReadAndRebuild(patch, old_, new_); }
  std::vector<uint8_t> old_, new_, patch_;
};

TEST_F(StreamCoders, EachCoderIsChosenAndRebuilds) {
  ASSERT_EQ(patch_[8], differ::kFormatVersion);
  std::set<uint8_t> coders;
  for (size_t i = 0; i < differ::kStreamCount; ++i) coders.insert(patch_[StreamAt(i)]);
  EXPECT_EQ(patch_[StreamAt(kNewBytes)], 1);  // LZMA
  EXPECT_EQ(coders, (std::set<uint8_t>{0, 1}));
  EXPECT_EQ(Read(patch_), "rebuilt");
}

TEST_F(StreamCoders, DamagedStreamsAreRefused) {
  const char* kIncomplete = "its new-byte stream is not one complete LZMA stream";
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    int64_t raw_delta;
    const char* fragment;
  };
  for (const Damage& d : {
           Damage{"cut short", [](std::vector<uint8_t>& s) { s.pop_back(); }, 0, kIncomplete},
           Damage{"cut to its properties", [](std::vector<uint8_t>& s) { s.resize(6); }, 0, kIncomplete},
           Damage{"bytes after its end", [](std::vector<uint8_t>& s) { s.push_back(0); }, 0, kIncomplete},
           Damage{"a flipped byte", [](std::vector<uint8_t>& s) { s[s.size() / 2] ^= 0x40; }, 0, "new-byte stream"},
           Damage{"more bytes than the header names", [](std::vector<uint8_t>&) {}, -1, kIncomplete},
           Damage{"fewer bytes than the header names", [](std::vector<uint8_t>&) {}, 1,
                  "its new-byte stream does not hold the size the header names"},
           Damage{"a forged dictionary", [](std::vector<uint8_t>& s) { s[5] = 0x40; }, 0,
                  "its new-byte stream names too large a dictionary"},
           Damage{"an unknown coder", [](std::vector<uint8_t>& s) { s[0] = 7; }, 0,
                  "its new-byte stream names an unknown coder"},
           Damage{"no coder", [](std::vector<uint8_t>& s) { s.clear(); }, 0, "its new-byte stream names no coder"},
       }) {
    SCOPED_TRACE(d.name);
    const std::string result = Read(Edited(d.edit, d.raw_delta));
    EXPECT_NE(result.find(d.fragment), std::string::npos) << result;
  }
}

// A claim of more unpacked bytes than the packed ones can hold is refused
// from the header, before anything is allocated for it.
TEST_F(StreamCoders, AnOversizedClaimIsRefusedBeforeAllocating) {
  const std::string result = Read(Edited([](std::vector<uint8_t>&) {}, int64_t{1} << 40));
  EXPECT_NE(result.find("inconsistent stream sizes"), std::string::npos) << result;
}

INSTANTIATE_TEST_SUITE_P(Pairs, PatchReader, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "code_with_filter" : "random_without_filter"; });
INSTANTIATE_TEST_SUITE_P(Pairs, FilteredPatchReader, ::testing::Values(true),
                         [](const auto&) { return "code_with_filter"; });

}  // namespace
