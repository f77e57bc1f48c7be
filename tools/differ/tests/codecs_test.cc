// The codecs: what an encoder makes, its decoder expands again; decoders refuse
// anything but exactly one complete stream; a stream is only taken for the
// encoder's own when it is exactly what the encoder makes.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tools/differ/codecs.h"

namespace {

using Bytes = std::vector<uint8_t>;
using differ::Codec;
using differ::CodecSettings;

Bytes Sample(size_t size) {
  std::string noise = testing_support::RandomBytes(size, 5);
  Bytes out(size);
  // Runs of repeated text with a little noise: compresses, as payloads do.
  for (size_t i = 0; i < size; ++i) out[i] = (i % 97 < 90) ? "setup payload "[i % 14] : noise[i];
  return out;
}

// The coded stream as an installer holds it: lzma's property bytes first.
Bytes Stream(Codec codec, const CodecSettings& settings, const Bytes& coded) {
  if (!differ::IsLzma(codec)) return coded;
  Bytes out{0x5D};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(settings.dictionary >> (8 * i)));
  out.insert(out.end(), coded.begin(), coded.end());
  return out;
}

struct CodecCase {
  const char* name;
  Codec codec;
  size_t size;
};

class Codecs : public ::testing::TestWithParam<CodecCase> {};

TEST_P(Codecs, DecodeUndoesEncodeAndRefusesAnythingElse) {
  const CodecCase& c = GetParam();
  CodecSettings settings{1u << 16};
  if (!differ::IsLzma(c.codec)) settings.dictionary = 0;
  Bytes data = Sample(c.size);
  Bytes stream = Stream(c.codec, settings, differ::EncodeStream(c.codec, settings, data));
  CodecSettings found;
  auto decoded = differ::DecodeStream(c.codec, stream, 1u << 30, &found);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == data);
  EXPECT_EQ(found.dictionary, settings.dictionary);

  Bytes longer = stream;
  longer.push_back(0);
  Bytes shorter(stream.begin(), stream.end() - 1);
  EXPECT_FALSE(differ::DecodeStream(c.codec, longer, 1u << 30, &found)) << "bytes after the stream";
  EXPECT_FALSE(differ::DecodeStream(c.codec, shorter, 1u << 30, &found)) << "a stream cut short";
  if (!data.empty()) {
    EXPECT_FALSE(differ::DecodeStream(c.codec, stream, data.size() - 1, &found)) << "over the limit";
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Codecs,
                         ::testing::Values(CodecCase{"deflate", Codec::kDeflate, 300000},
                                           CodecCase{"deflate_empty", Codec::kDeflate, 0},
                                           CodecCase{"bzip2", Codec::kBzip2, 300000},
                                           CodecCase{"bzip2_blocks", Codec::kBzip2, 2000000},
                                           CodecCase{"bzip2_empty", Codec::kBzip2, 0},
                                           CodecCase{"lzma", Codec::kLzma, 300000},
                                           CodecCase{"makensis_lzma", Codec::kMakensisLzma, 300000},
                                           CodecCase{"makensis_lzma_empty", Codec::kMakensisLzma, 0},
                                           CodecCase{"lzma_empty", Codec::kLzma, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// EncodesTo accepts exactly the encoder's own bytes: a stream one byte off,
// cut short or made by the other LZMA encoder is refused, on short streams
// and on streams longer than the first test's MiB.
TEST(EncodesTo, AcceptsOnlyTheEncodersOwnBytes) {
  for (size_t size : {size_t{200000}, size_t{3} << 19}) {
    SCOPED_TRACE(size);
    CodecSettings settings{1u << 22};
    Bytes data = Sample(size);
    Bytes coded = differ::EncodeStream(Codec::kMakensisLzma, settings, data);
    EXPECT_TRUE(differ::EncodesTo(Codec::kMakensisLzma, settings, data, coded));
    for (size_t at : {size_t{10}, coded.size() / 2, coded.size() - 1}) {
      Bytes changed = coded;
      changed[at] ^= 1;
      EXPECT_FALSE(differ::EncodesTo(Codec::kMakensisLzma, settings, data, changed)) << at;
    }
    Bytes shorter(coded.begin(), coded.end() - 1);
    EXPECT_FALSE(differ::EncodesTo(Codec::kMakensisLzma, settings, data, shorter));
    Bytes sdk = differ::EncodeStream(Codec::kLzma, settings, data);
    EXPECT_FALSE(differ::EncodesTo(Codec::kMakensisLzma, settings, data, sdk));
    EXPECT_TRUE(differ::EncodesTo(Codec::kLzma, settings, data, sdk));
  }
}

// makensis's encoder with its match finder on a thread of its own makes the
// bytes it makes alone: over a window that slides past the dictionary, on
// data with no matches, on matches longer than the encoder takes at once,
// around the size from which the thread is used; and stopped early by its
// output, it stops.
struct FinderCase {
  const char* name;
  uint32_t dictionary;
  Bytes data;
};

class FinderThread : public ::testing::TestWithParam<FinderCase> {};

TEST_P(FinderThread, MakesTheSameBytes) {
  const FinderCase& c = GetParam();
  CodecSettings settings{c.dictionary};
  Bytes alone = differ::EncodeStream(Codec::kMakensisLzma, settings, c.data);
  Bytes threaded(alone.size());
  ASSERT_TRUE(differ::EncodeStreamInto(Codec::kMakensisLzma, settings, c.data, threaded, true));
  EXPECT_TRUE(threaded == alone);
  EXPECT_TRUE(differ::EncodesTo(Codec::kMakensisLzma, settings, c.data, alone, nullptr, true));

  Bytes short_place(alone.size() / 2);
  EXPECT_FALSE(differ::EncodeStreamInto(Codec::kMakensisLzma, settings, c.data, short_place, true));
  Bytes changed = alone;
  changed[changed.size() / 3] ^= 1;
  EXPECT_FALSE(differ::EncodesTo(Codec::kMakensisLzma, settings, c.data, changed, nullptr, true));
}

Bytes Repeated(size_t period, size_t size) {
  std::string unit = testing_support::RandomBytes(period, 9);
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(unit[i % period]);
  return out;
}

Bytes Random(size_t size) {
  std::string r = testing_support::RandomBytes(size, 11);
  return Bytes(r.begin(), r.end());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FinderThread,
    ::testing::Values(FinderCase{"text_past_the_dictionary", 1u << 16, Sample(600000)},
                      FinderCase{"random", 1u << 20, Random(300000)},
                      FinderCase{"zeros", 1u << 20, Bytes(400000, 0)},
                      FinderCase{"long_repeats", 1u << 20, Repeated(1000, 300000)},
                      FinderCase{"just_below_the_thread", 1u << 16, Sample((64 << 10) - 1)},
                      FinderCase{"from_the_thread", 1u << 16, Sample(64 << 10)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
