// The compressors an NSIS installer's streams are made with, as decoders that
// expand a stream and encoders that make it again from its expanded bytes with
// the settings makensis uses, so that a stream can be reproduced exactly:
//
//   deflate: zlib's raw deflate, level 9, memory level 9, 15-bit window,
//            default strategy;
//   bzip2:   libbz2 at block size 9, in NSIS's framing: no "BZh" signature,
//            each block a byte 31 and then its bits from the original
//            pointer on (no block magic, CRC or randomised bit), and after
//            the last block a byte 17 and zero bits up to a byte boundary;
//   makensis lzma: NSIS's own LZMA encoder with makensis's settings
//            (makensis_lzma.h), which makes makensis's LZMA streams;
//   lzma:    the LZMA SDK's encoder in normal mode with a BT4 match finder,
//            64 fast bytes, cut value 48, lc 3, lp 0, pb 2 and an end marker,
//            its tables sized down to the input, which patches made before
//            makensis's encoder was linked in may name;
//   for both lzma encoders the dictionary is the stream's own (its 5
//   property bytes stay in the installer beside the coded data), and the
//   LZMA SDK's decoder expands their streams.
//
// Decoders take the coded bytes of exactly one stream and fail unless the
// stream ends exactly at the end of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace differ {

enum class Codec : uint8_t {
  kDeflate = 1,
  kLzma = 2,
  kBzip2 = 3,
  kMakensisLzma = 4,
};

// Whether the codec's streams are LZMA streams, with a dictionary.
inline bool IsLzma(Codec codec) { return codec == Codec::kLzma || codec == Codec::kMakensisLzma; }

// What an encoder needs besides the bytes.
struct CodecSettings {
  // lzma: the dictionary size the encoder works with.
  uint32_t dictionary = 0;
};

// The dictionaries the LZMA encoders are asked for; makensis allows no more.
inline constexpr uint32_t kMinLzmaDictionary = 1u << 12;
inline constexpr uint32_t kMaxLzmaDictionary = 1u << 30;

// The expanded bytes of `coded`, or nothing when `coded` is not exactly one
// complete stream of `codec` or expands to more than `limit` bytes. For lzma,
// `coded` starts with the 5 property bytes and `settings` receives the
// dictionary they name.
std::optional<std::vector<uint8_t>> DecodeStream(Codec codec, std::span<const uint8_t> coded, uint64_t limit,
                                                 CodecSettings* settings);

// The coded bytes of `data`. For lzma without the 5 property bytes, which the
// installer keeps beside the stream. Throws std::runtime_error when the codec
// fails (out of memory).
std::vector<uint8_t> EncodeStream(Codec codec, const CodecSettings& settings, std::span<const uint8_t> data);

// Encodes `data` into `out`, which the coding must fill exactly; false when
// it makes more or fewer bytes (what `out` holds then is unspecified).
// makensis's LZMA encoder writes into `out` as it codes, with no copy of the
// coded bytes beside it, and is stopped once it makes more; with
// `spare_processor` its match finder runs on a thread of its own.
bool EncodeStreamInto(Codec codec, const CodecSettings& settings, std::span<const uint8_t> data,
                      std::span<uint8_t> out, bool spare_processor = false);

// Whether encoding `data` gives exactly `coded`. makensis's LZMA encoder is
// compared as it codes and stopped at the first byte that differs, so a
// stream another encoder made costs only the encoding of its first bytes;
// `progress`, when set, is told how many input bytes the encoder has read;
// with `spare_processor` its match finder runs on a thread of its own.
bool EncodesTo(Codec codec, const CodecSettings& settings, std::span<const uint8_t> data,
               std::span<const uint8_t> coded, const std::function<void(uint64_t)>& progress = nullptr,
               bool spare_processor = false);

// The LZMA SDK's encoder at its strongest settings (BT4 match finder, 273
// fast bytes, the dictionary no larger than the data) tried with a few
// literal and position settings: none (for numbers and differences), two
// literal context bits (for text and code) and the encoder's defaults. The
// smallest coding of the trials, the first of equal ones, is the one a patch
// stream takes.
inline constexpr int kLzmaTrials = 3;

// `data` coded by trial `trial` (0 to kLzmaTrials - 1), with its 5 property
// bytes first and an end marker. Throws std::runtime_error when the encoder
// fails (out of memory).
std::vector<uint8_t> EncodeLzmaTrial(std::span<const uint8_t> data, int trial);

// The bytes of memory a trial takes for `size` bytes of data, its coded
// bytes included (an upper bound).
uint64_t LzmaTrialMemory(uint64_t size);

}  // namespace differ
