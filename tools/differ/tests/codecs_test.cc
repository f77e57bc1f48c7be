// The codecs: what an encoder makes, its decoder expands again; decoders refuse
// anything but exactly one complete stream; the start of an lzma encoding is
// the start of the whole stream's.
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
  if (codec != Codec::kLzma) return coded;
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
  if (c.codec != Codec::kLzma) settings.dictionary = 0;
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
                                           CodecCase{"lzma_empty", Codec::kLzma, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LzmaStart, IsTheStartOfTheWholeEncoding) {
  CodecSettings settings{1u << 22};
  Bytes data = Sample(3 << 20);
  Bytes whole = differ::EncodeStream(Codec::kLzma, settings, data);
  Bytes start = differ::EncodeLzmaStart(settings, std::span<const uint8_t>(data).first(1 << 20), data.size());
  ASSERT_GT(start.size(), 1000u);
  ASSERT_LT(start.size(), whole.size());
  EXPECT_TRUE(std::equal(start.begin(), start.end(), whole.begin()));
}

}  // namespace
