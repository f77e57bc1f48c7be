#include "tools/differ/codecs.h"

#include "tools/differ/bzip2_framing.h"
#include "tools/differ/makensis_lzma.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

extern "C" {
#include <LzmaDec.h>
#include <LzmaEnc.h>
}

namespace differ {
namespace {

void* SdkAlloc(void*, size_t size) { return size ? ::operator new(size, std::nothrow) : nullptr; }
void SdkFree(void*, void* address) { ::operator delete(address); }
ISzAlloc g_sdk_alloc = {SdkAlloc, SdkFree};

constexpr size_t kChunk = 1 << 16;
// The input an lzma stream's first test encodes.
constexpr size_t kLzmaProbe = 1 << 20;

std::optional<std::vector<uint8_t>> Inflate(std::span<const uint8_t> coded, uint64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
  std::vector<uint8_t> out;
  z.next_in = const_cast<Bytef*>(coded.data());
  z.avail_in = 0;
  size_t fed = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.avail_in == 0 && fed < coded.size()) {
      z.avail_in = static_cast<uInt>(std::min<size_t>(coded.size() - fed, 1u << 30));
      fed += z.avail_in;
    }
    size_t have = out.size();
    if (have >= limit) break;
    out.resize(have + std::min<uint64_t>(kChunk, limit - have));
    z.next_out = out.data() + have;
    z.avail_out = static_cast<uInt>(out.size() - have);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == coded.size()) break;  // ends early
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && fed == coded.size();
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

std::vector<uint8_t> Deflate(std::span<const uint8_t> data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  std::vector<uint8_t> out;
  z.next_in = const_cast<Bytef*>(data.data());
  size_t fed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && fed < data.size()) {
      z.avail_in = static_cast<uInt>(std::min<size_t>(data.size() - fed, 1u << 30));
      fed += z.avail_in;
    }
    size_t have = out.size();
    out.resize(have + kChunk);
    z.next_out = out.data() + have;
    z.avail_out = kChunk;
    rc = deflate(&z, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      throw std::runtime_error("deflate failed");
    }
  }
  deflateEnd(&z);
  return out;
}

std::optional<std::vector<uint8_t>> LzmaDecode(std::span<const uint8_t> coded, uint64_t limit,
                                               CodecSettings* settings) {
  if (coded.size() < LZMA_PROPS_SIZE) return std::nullopt;
  CLzmaDec dec;
  LzmaDec_Construct(&dec);
  if (LzmaDec_Allocate(&dec, coded.data(), LZMA_PROPS_SIZE, &g_sdk_alloc) != SZ_OK) return std::nullopt;
  uint32_t dictionary = 0;
  for (int i = 4; i >= 1; --i) dictionary = (dictionary << 8) | coded[i];
  LzmaDec_Init(&dec);
  std::vector<uint8_t> out;
  size_t pos = LZMA_PROPS_SIZE;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  bool ok = true;
  while (ok) {
    size_t have = out.size();
    if (have >= limit) {
      ok = false;
      break;
    }
    out.resize(have + std::min<uint64_t>(kChunk, limit - have));
    SizeT out_len = out.size() - have;
    SizeT in_len = coded.size() - pos;
    SRes rc = LzmaDec_DecodeToBuf(&dec, out.data() + have, &out_len, coded.data() + pos, &in_len,
                                  LZMA_FINISH_ANY, &status);
    pos += in_len;
    out.resize(have + out_len);
    if (rc != SZ_OK) ok = false;
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) break;
    if (in_len == 0 && out_len == 0) ok = false;  // no progress: the stream ends early
  }
  LzmaDec_Free(&dec, &g_sdk_alloc);
  if (!ok || status != LZMA_STATUS_FINISHED_WITH_MARK || pos != coded.size()) return std::nullopt;
  settings->dictionary = dictionary;
  return out;
}

// `data` coded by the LZMA SDK's encoder with `props`, with its five property
// bytes first when `with_properties`.
std::vector<uint8_t> RunLzmaEncoder(const CLzmaEncProps& props, std::span<const uint8_t> data,
                                    bool with_properties) {
  CLzmaEncHandle enc = LzmaEnc_Create(&g_sdk_alloc);
  if (!enc) throw std::bad_alloc();
  SRes rc = LzmaEnc_SetProps(enc, &props);
  const size_t head = with_properties ? LZMA_PROPS_SIZE : 0;
  // Coded LZMA data can exceed its input by a little on incompressible bytes.
  std::vector<uint8_t> out(head + data.size() + data.size() / 32 + 4096);
  SizeT props_len = LZMA_PROPS_SIZE;
  if (rc == SZ_OK && with_properties) rc = LzmaEnc_WriteProperties(enc, out.data(), &props_len);
  SizeT out_len = out.size() - head;
  if (rc == SZ_OK) {
    rc = LzmaEnc_MemEncode(enc, out.data() + head, &out_len, data.data(), data.size(), 1, nullptr, &g_sdk_alloc,
                           &g_sdk_alloc);
  }
  LzmaEnc_Destroy(enc, &g_sdk_alloc, &g_sdk_alloc);
  if (rc == SZ_ERROR_MEM) throw std::bad_alloc();
  if (rc != SZ_OK) throw std::runtime_error("lzma: the encoder failed");
  out.resize(head + out_len);
  return out;
}

// `reduce` is the size of the whole stream, which the encoder sizes its
// tables to.
std::vector<uint8_t> LzmaEncode(const CodecSettings& settings, std::span<const uint8_t> data, uint64_t reduce) {
  if (settings.dictionary < kMinLzmaDictionary || settings.dictionary > kMaxLzmaDictionary) {
    throw std::runtime_error("lzma: dictionary size out of range");
  }
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 5;
  props.dictSize = settings.dictionary;
  // The encoder sizes its dictionary and match finder down to the input, so
  // its memory follows the stream rather than the dictionary it names; the
  // coded bytes are the same.
  props.reduceSize = static_cast<UInt32>(std::min<uint64_t>(reduce, 0xFFFFFFFFu));
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  props.algo = 1;
  props.fb = 64;
  props.btMode = 1;
  props.numHashBytes = 4;
  props.mc = 48;
  props.writeEndMark = 1;
  props.numThreads = 1;
  return RunLzmaEncoder(props, data, false);
}

// The strongest settings with `lc` literal context bits, `lp` literal
// position bits and `pb` position bits, for `size` bytes of data.
CLzmaEncProps StrongestProps(uint64_t size, int lc, int lp, int pb) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 9;
  props.dictSize = static_cast<UInt32>(std::clamp<uint64_t>(size, kMinLzmaDictionary, kMaxLzmaDictionary));
  props.reduceSize = static_cast<UInt32>(std::min<uint64_t>(size, 0xFFFFFFFFu));
  props.lc = lc;
  props.lp = lp;
  props.pb = pb;
  props.algo = 1;
  props.fb = 273;
  props.btMode = 1;
  props.numHashBytes = 4;
  props.writeEndMark = 1;
  props.numThreads = 1;
  return props;
}

struct LiteralSettings {
  int lc, lp, pb;
};
constexpr LiteralSettings kTrialSettings[kLzmaTrials] = {{0, 0, 0}, {2, 0, 0}, {3, 0, 2}};

}  // namespace

std::vector<uint8_t> EncodeLzmaTrial(std::span<const uint8_t> data, int trial) {
  const LiteralSettings& l = kTrialSettings[trial];
  return RunLzmaEncoder(StrongestProps(data.size(), l.lc, l.lp, l.pb), data, true);
}

uint64_t LzmaTrialMemory(uint64_t size) {
  // The dictionary the encoder settles on, then its BT4 match finder. The
  // input is read in place; beside the finder come the encoder's own tables
  // (under 1 MiB) and the room for the coded bytes.
  CLzmaEncProps props = StrongestProps(size, 0, 0, 0);
  LzmaEncProps_Normalize(&props);
  const uint64_t finder = Bt4FinderBytes(props.dictSize);
  return finder + (1 << 20) + LZMA_PROPS_SIZE + size + size / 32 + 4096;
}

std::optional<std::vector<uint8_t>> DecodeStream(Codec codec, std::span<const uint8_t> coded, uint64_t limit,
                                                 CodecSettings* settings) {
  *settings = {};
  switch (codec) {
    case Codec::kDeflate:
      return Inflate(coded, limit);
    case Codec::kLzma:
    case Codec::kMakensisLzma:
      return LzmaDecode(coded, limit, settings);
    case Codec::kBzip2:
      return DecodeNsisBzip2(coded, limit);
  }
  return std::nullopt;
}

std::vector<uint8_t> EncodeStream(Codec codec, const CodecSettings& settings, std::span<const uint8_t> data) {
  switch (codec) {
    case Codec::kDeflate:
      return Deflate(data);
    case Codec::kLzma:
      return LzmaEncode(settings, data, data.size());
    case Codec::kBzip2:
      return EncodeNsisBzip2(data);
    case Codec::kMakensisLzma: {
      std::vector<uint8_t> out;
      EncodeMakensisLzma(settings.dictionary, data, [&](std::span<const uint8_t> coded) {
        out.insert(out.end(), coded.begin(), coded.end());
        return true;
      });
      return out;
    }
  }
  throw std::runtime_error("unknown codec");
}

bool EncodeStreamInto(Codec codec, const CodecSettings& settings, std::span<const uint8_t> data,
                      std::span<uint8_t> out, bool spare_processor) {
  if (codec != Codec::kMakensisLzma) {
    std::vector<uint8_t> coded = EncodeStream(codec, settings, data);
    if (coded.size() != out.size()) return false;
    std::copy(coded.begin(), coded.end(), out.begin());
    return true;
  }
  size_t written = 0;
  auto put = [&](std::span<const uint8_t> chunk) {
    if (chunk.size() > out.size() - written) return false;
    std::copy(chunk.begin(), chunk.end(), out.begin() + written);
    written += chunk.size();
    return true;
  };
  return EncodeMakensisLzma(settings.dictionary, data, put, nullptr, spare_processor) && written == out.size();
}

bool EncodesTo(Codec codec, const CodecSettings& settings, std::span<const uint8_t> data,
               std::span<const uint8_t> coded, const std::function<void(uint64_t)>& progress,
               bool spare_processor) {
  if (codec != Codec::kMakensisLzma) {
    std::vector<uint8_t> again = EncodeStream(codec, settings, data);
    return again.size() == coded.size() && std::equal(again.begin(), again.end(), coded.begin());
  }
  // The encoder hands out its bytes a MiB at a time; on a long stream a
  // cheaper test comes first. Its choices depend only on the bytes it has
  // read and a few KiB ahead, so the first half of what it makes from the
  // first MiB is also the first half of the whole stream's coding.
  if (data.size() > kLzmaProbe) {
    std::vector<uint8_t> start = EncodeStream(codec, settings, data.first(kLzmaProbe));
    start.resize(start.size() / 2);
    if (start.size() > coded.size() || !std::equal(start.begin(), start.end(), coded.begin())) return false;
  }
  size_t matched = 0;
  auto compare = [&](std::span<const uint8_t> chunk) {
    if (chunk.size() > coded.size() - matched ||
        !std::equal(chunk.begin(), chunk.end(), coded.begin() + matched)) {
      return false;
    }
    matched += chunk.size();
    return true;
  };
  return EncodeMakensisLzma(settings.dictionary, data, compare, progress, spare_processor) &&
         matched == coded.size();
}

}  // namespace differ
