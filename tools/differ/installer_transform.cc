#include "tools/differ/installer_transform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/machine.h"
#include "tools/differ/delta.h"
#include "tools/differ/makensis_lzma.h"
#include "tools/differ/nsis_layout.h"

namespace differ {
namespace {

constexpr size_t kLzmaPropsSize = 5;
// lc 3, lp 0, pb 2: the only literal and position settings makensis uses.
constexpr uint8_t kLzmaPropsByte = 0x5D;
// No installer expands to more than this (NSIS's lengths are 32-bit).
constexpr uint64_t kMaxExpanded = uint64_t{1} << 32;

// The most coded bytes an encoder makes from `n` bytes: deflate adds 5 bytes
// per stored block of 16 KiB at worst, lzma stays within its output buffer,
// bzip2 adds about 1% and its tables.
uint64_t MaxCodedLength(Codec codec, uint64_t n) {
  return codec == Codec::kDeflate ? n + (n >> 12) + 64 : n + n / 32 + 4096;
}

// The codecs in the order they are tried on an installer's first stream; the
// one that decodes it is the installer's compressor.
constexpr Codec kCodecs[] = {Codec::kMakensisLzma, Codec::kBzip2, Codec::kDeflate};

class Builder {
 public:
  explicit Builder(std::span<const uint8_t> installer) : installer_(installer) { out_.recipes.resize(1); }

  // Keeps installer bytes [copied_, end) as they are.
  void CopyUpTo(uint64_t end) {
    if (end <= copied_) return;
    uint64_t n = end - copied_;
    out_.expanded.insert(out_.expanded.end(), installer_.begin() + copied_, installer_.begin() + end);
    auto& segments = out_.recipes[0].segments;
    if (segments.empty() || segments.back().codec) segments.push_back({});
    segments.back().expanded_length += n;
    segments.back().coded_length += n;
    copied_ = end;
  }

  void Expand(Codec codec, const CodecSettings& settings, std::span<const uint8_t> coded,
              std::vector<uint8_t> expanded) {
    InstallerSegment s;
    s.codec = codec;
    s.settings = settings;
    s.expanded_length = expanded.size();
    s.coded_length = coded.size();
    out_.recipes[0].segments.push_back(s);
    out_.expanded.insert(out_.expanded.end(), expanded.begin(), expanded.end());
    copied_ += coded.size();
  }

  uint64_t budget() const { return kMaxExpanded - out_.expanded.size(); }
  InstallerExpansion Take() { return std::move(out_); }

 private:
  std::span<const uint8_t> installer_;
  InstallerExpansion out_;
  uint64_t copied_ = 0;
};

// The expanded bytes of `stream` when encoding them again gives `stream`
// byte for byte; for lzma `stream` holds the property bytes first, and
// `coded` is set to the part the encoder makes.
std::optional<std::vector<uint8_t>> Reproduce(Codec codec, std::span<const uint8_t> stream, uint64_t limit,
                                              CodecSettings* settings, std::span<const uint8_t>* coded,
                                              const std::function<void(uint64_t)>& progress, bool spare_processor) {
  *coded = stream;
  if (IsLzma(codec)) {
    if (stream.size() < kLzmaPropsSize || stream[0] != kLzmaPropsByte) return std::nullopt;
    *coded = stream.subspan(kLzmaPropsSize);
  }
  auto expanded = DecodeStream(codec, stream, limit, settings);
  if (!expanded) return std::nullopt;
  if (IsLzma(codec) &&
      (settings->dictionary < kMinLzmaDictionary || settings->dictionary > kMaxLzmaDictionary)) {
    return std::nullopt;
  }
  // The encoder reads the expanded bytes: its progress is scaled to the stream's.
  auto read = [&](uint64_t n) { progress(expanded->empty() ? 0 : n * stream.size() / expanded->size()); };
  if (!EncodesTo(codec, *settings, *expanded, *coded, read, spare_processor)) return std::nullopt;
  return expanded;
}

void PutU8(std::vector<uint8_t>* out, uint8_t v) { out->push_back(v); }
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint8_t kCopy = 0;
// The framed layout's segment kind: the codec in the low bits, the framing
// in bits 4 and 5, bit 6 for an install header.
constexpr uint8_t kCodecMask = 0x0F;
constexpr int kFramingShift = 4;
constexpr uint8_t kFramingMask = 0x30;
constexpr uint8_t kHeaderBit = 0x40;
// Bytes a copy segment takes in the fixed recipe: kind and expanded length.
constexpr size_t kCopyRecord = 1 + 8;

// The memory apply's encoders may take at once: makensis's LZMA encoder
// takes about 11.5 times its dictionary, the others a few MiB. A 32-bit
// process keeps room beside them for the files and the delta.
constexpr uint64_t kEncoderBudget = sizeof(void*) == 4 ? uint64_t{768} << 20 : uint64_t{1} << 30;
// Encoders at once at most: more cores pay less than the memory they take.
constexpr uint64_t kMaxEncoders = 4;

// How many of `jobs` streams to encode at once when one encoder takes `memory`.
size_t EncoderThreads(uint64_t memory, size_t jobs) {
  const uint64_t fit = kEncoderBudget / std::max<uint64_t>(memory, 1);
  return static_cast<size_t>(
      std::clamp<uint64_t>(std::min<uint64_t>({platform::UsableProcessors(), kMaxEncoders, fit}), 1,
                           std::max<size_t>(jobs, 1)));
}

// Whether `encoders` encoders at once leave each a processor for its match
// finder's thread.
bool SpareProcessors(size_t encoders) { return platform::UsableProcessors() >= 2 * encoders; }

uint64_t EncoderMemory(Codec codec, const CodecSettings& settings) {
  if (codec == Codec::kMakensisLzma) return MakensisLzmaMemory(settings.dictionary);
  if (codec == Codec::kLzma) return uint64_t{settings.dictionary} * 12;
  return uint64_t{16} << 20;
}

struct Reproduced {
  Codec codec;
  CodecSettings settings;
  std::span<const uint8_t> coded;
  std::vector<uint8_t> expanded;
};

// The most memory one encoder takes on `streams` of `codec`: for LZMA, the
// largest dictionary their property bytes name.
uint64_t LargestEncoder(std::span<const uint8_t> file, const std::vector<NsisStream>& streams, Codec codec) {
  if (!IsLzma(codec)) return EncoderMemory(codec, {});
  uint32_t dictionary = kMinLzmaDictionary;
  for (const NsisStream& s : streams) {
    if (s.length < kLzmaPropsSize) continue;
    const uint8_t* p = file.data() + s.offset + 1;
    uint32_t d = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
    dictionary = std::max(dictionary, std::min(d, kMaxLzmaDictionary));
  }
  return EncoderMemory(codec, {dictionary});
}

// `file` with those of `streams` (in file order, not overlapping) expanded
// that its codec reproduces. The codec is the one that decodes the first
// stream, unless `codec` names one already; it is set to it. Once it is
// known the streams, each independent, are tried side by side, as many at a
// time as there are processors and encoder memory for; `progress` (when set)
// hears from the calling thread how far through the streams' bytes they are.
InstallerExpansion ExpandStreams(std::span<const uint8_t> file, const std::vector<NsisStream>& streams,
                                 std::optional<Codec>* codec, Progress* progress) {
  uint64_t total = 0;
  for (const NsisStream& s : streams) total += s.length;
  std::atomic<uint64_t> done{0};
  auto attempt = [&](size_t i, bool report, bool spare_processor) -> std::optional<Reproduced> {
    std::span<const uint8_t> stream = file.subspan(streams[i].offset, streams[i].length);
    std::optional<Reproduced> out;
    for (Codec candidate : kCodecs) {
      if (*codec && candidate != **codec) continue;
      Reproduced r{candidate, {}, {}, {}};
      auto read = [&](uint64_t n) {
        if (!report || !progress || total == 0) return;
        progress->Update(static_cast<double>(done + std::min<uint64_t>(n, stream.size())) / static_cast<double>(total));
      };
      if (auto expanded = Reproduce(candidate, stream, kMaxExpanded, &r.settings, &r.coded, read, spare_processor)) {
        r.expanded = std::move(*expanded);
        out = std::move(r);
        break;
      }
    }
    done += stream.size();
    if (report && progress && total) progress->Update(static_cast<double>(done) / static_cast<double>(total));
    return out;
  };
  std::vector<std::optional<Reproduced>> results(streams.size());
  size_t first = 0;
  for (; first < streams.size() && !*codec; ++first) {
    results[first] = attempt(first, true, SpareProcessors(1));
    if (results[first]) *codec = results[first]->codec;
  }
  if (*codec && first < streams.size()) {
    const uint64_t memory = LargestEncoder(file, streams, **codec);
    const size_t threads = EncoderThreads(memory, streams.size() - first);
    const bool spare_processor = SpareProcessors(threads);
    std::atomic<size_t> next{first};
    std::mutex error_mutex;
    std::exception_ptr thrown;
    auto work = [&](bool report) {
      try {
        for (size_t i = next++; i < streams.size(); i = next++) results[i] = attempt(i, report, spare_processor);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!thrown) thrown = std::current_exception();
        next = streams.size();
      }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, false);
    work(true);
    for (auto& t : pool) t.join();
    if (thrown) std::rethrow_exception(thrown);
  }
  Builder builder(file);
  for (auto& r : results) {
    if (!r || r->expanded.size() > builder.budget()) continue;
    builder.CopyUpTo(r->coded.data() - file.data());
    builder.Expand(r->codec, r->settings, r->coded, std::move(r->expanded));
    r.reset();
  }
  builder.CopyUpTo(file.size());
  return builder.Take();
}

// The 4-byte length before a block of a chain; a compressed block's has its
// top bit set, so no block is longer than the other 31 bits.
constexpr uint32_t kCodedBlockBit = 0x80000000u;
constexpr uint64_t kMaxBlockLength = kCodedBlockBit - 1;
constexpr size_t kBlockLengthSize = 4;

void PutBlockLength(uint8_t* at, uint32_t word) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(word >> (8 * i));
}

// A framed LZMA block holds the stream's 5 property bytes before the bytes
// its encoder makes: the segment copies them first.
uint64_t PropsBefore(const InstallerSegment& s) {
  return s.framing == Framing::kBlock && IsLzma(*s.codec) ? kLzmaPropsSize : 0;
}

// An install header of a framed recipe and the blocks of its chain: where
// the header's bytes are in the step's input, and each later block's place in
// the chain's data (counted from the end of the header's block, as the
// header counts: the installer's bytes after it, or in a solid stream its
// expanded bytes), as the recipe's lengths lay them out.
struct ChainPlaces {
  size_t segment = 0;
  uint64_t header_at = 0;
  uint64_t header_length = 0;
  std::vector<uint64_t> places;
};

std::vector<ChainPlaces> ChainsOf(const InstallerRecipe& recipe) {
  std::vector<ChainPlaces> chains;
  uint64_t in = 0, place = 0;
  auto start = [&](size_t segment, uint64_t at, uint64_t length) {
    chains.push_back({segment, at, length, {}});
    place = 0;
  };
  auto block = [&](uint64_t framed_length) {
    if (chains.empty()) return;
    chains.back().places.push_back(place);
    place += framed_length;
  };
  for (size_t i = 0; i < recipe.segments.size(); ++i) {
    const InstallerSegment& s = recipe.segments[i];
    if (s.framing == Framing::kChain) {
      for (size_t k = 0; k < s.blocks.size(); ++k) {
        if (s.header && k == 0) {
          start(i, in, s.blocks[k]);
        } else {
          block(kBlockLengthSize + s.blocks[k]);
        }
        in += s.blocks[k];
      }
      continue;
    }
    if (s.framing == Framing::kBlock && s.header) {
      start(i, in + PropsBefore(s), s.expanded_length - PropsBefore(s));
    } else if (s.framing == Framing::kBlock) {
      block(s.coded_length);
    } else {
      place += s.coded_length;
    }
    in += s.expanded_length;
  }
  return chains;
}

// Writes the data offsets of `header` as the recipe keeps them (`restore`
// false: each less the place of the chain's next block) or as the installer
// holds them (`restore`: added back). The next block is the first one no
// earlier offset named exactly; both ways make the same decisions, since
// they compare the offset itself.
void PlaceOffsets(std::span<uint8_t> header, const std::vector<uint64_t>& places, bool restore) {
  size_t next = 0;
  ForEachDataOffset(header, [&](uint8_t* field) {
    const uint32_t stored = static_cast<uint32_t>(field[0] | (field[1] << 8) | (field[2] << 16) | (uint32_t{field[3]} << 24));
    const uint32_t predicted = next < places.size() ? static_cast<uint32_t>(places[next]) : 0;
    const uint32_t offset = restore ? stored + predicted : stored;
    PutBlockLength(field, restore ? offset : offset - predicted);
    if (offset == predicted && next < places.size()) ++next;
  });
}

// Writes the blocks `blocks` of `input`, end to end there, to `out`, each
// after its 4-byte length; the first is an install header whose offsets are
// placed back by `places`, when set.
void WriteChain(const std::vector<uint64_t>& blocks, const uint8_t* input, uint8_t* out,
                const std::vector<uint64_t>* places) {
  for (size_t k = 0; k < blocks.size(); ++k) {
    PutBlockLength(out, static_cast<uint32_t>(blocks[k]));
    std::copy_n(input, blocks[k], out + kBlockLengthSize);
    if (k == 0 && places) PlaceOffsets(std::span<uint8_t>(out + kBlockLengthSize, blocks[k]), *places, true);
    input += blocks[k];
    out += kBlockLengthSize + blocks[k];
  }
}

// A chain's block as gen meets it in the installer: where its length word
// is, its length, whether it is compressed, and whether it is the install
// header (the chain's first).
struct ChainBlock {
  uint64_t offset;
  uint64_t length;
  bool compressed;
  bool header;
};

// The step `expansion` made of `file` (one recipe) with the length words of
// the chains `layouts` read left out of its expanded file and written by the
// recipe instead: each run of stored blocks a copied chain, each compressed
// block the encoder reproduced a framed codec segment, a reproduced solid
// stream whose expanded bytes are a chain a codec segment over that chain.
// Unchanged when no chain adds up so.
InstallerExpansion FrameChains(std::span<const uint8_t> file, const std::vector<NsisLayout>& layouts,
                               InstallerExpansion expansion) {
  auto Props = [](Codec codec) { return IsLzma(codec) ? kLzmaPropsSize : 0; };
  std::vector<ChainBlock> blocks;
  std::vector<uint64_t> solid_streams;
  for (const NsisLayout& layout : layouts) {
    if (layout.solid) {
      solid_streams.push_back(layout.streams[0].offset);
      continue;
    }
    for (size_t i = 0; i < layout.blocks.size(); ++i) {
      const NsisBlock& b = layout.blocks[i];
      blocks.push_back({b.offset, b.length, b.compressed, i == 0});
    }
  }
  std::sort(blocks.begin(), blocks.end(), [](const ChainBlock& a, const ChainBlock& b) { return a.offset < b.offset; });
  const InstallerRecipe& recipe = expansion.recipes[0];
  InstallerExpansion framed;
  framed.recipes.resize(1);
  std::vector<uint8_t>& bytes = framed.expanded;
  std::vector<InstallerSegment>& segments = framed.recipes[0].segments;
  auto copy = [&](uint64_t begin, uint64_t end) {
    if (end <= begin) return;
    bytes.insert(bytes.end(), file.begin() + begin, file.begin() + end);
    if (segments.empty() || segments.back().codec || segments.back().framing != Framing::kNone) segments.push_back({});
    segments.back().expanded_length += end - begin;
    segments.back().coded_length += end - begin;
  };
  auto stored_block = [&](const ChainBlock& b) {
    if (segments.empty() || segments.back().codec || segments.back().framing != Framing::kChain || b.header) {
      segments.push_back({});
      segments.back().framing = Framing::kChain;
      segments.back().header = b.header;
    }
    const uint64_t begin = b.offset + kBlockLengthSize;
    bytes.insert(bytes.end(), file.begin() + begin, file.begin() + begin + b.length);
    segments.back().blocks.push_back(b.length);
    segments.back().expanded_length += b.length;
    segments.back().coded_length += kBlockLengthSize + b.length;
  };
  size_t next = 0;
  uint64_t in = 0, out = 0;
  // The next codec segment is a block (its length word left out), the header or not.
  bool frame_next = false, next_header = false;
  for (size_t i = 0; i < recipe.segments.size(); ++i) {
    const InstallerSegment& s = recipe.segments[i];
    const uint64_t end = out + s.coded_length;
    if (!s.codec) {
      uint64_t at = out;
      for (; next < blocks.size() && blocks[next].offset + kBlockLengthSize <= end; ++next) {
        const ChainBlock& b = blocks[next];
        if (b.offset < at) continue;
        const uint64_t block_end = b.offset + kBlockLengthSize + b.length;
        if (!b.compressed && block_end <= end) {
          copy(at, b.offset);
          stored_block(b);
          at = block_end;
        } else if (b.compressed && i + 1 < recipe.segments.size() && recipe.segments[i + 1].codec &&
                   b.offset + kBlockLengthSize + Props(*recipe.segments[i + 1].codec) == end &&
                   recipe.segments[i + 1].coded_length + Props(*recipe.segments[i + 1].codec) == b.length) {
          copy(at, b.offset);
          at = end;
          frame_next = true;
          next_header = b.header;
        }
      }
      copy(at, end);
    } else {
      InstallerSegment t = s;
      std::span<const uint8_t> expanded = std::span<const uint8_t>(expansion.expanded).subspan(in, s.expanded_length);
      const uint64_t stream = out - (IsLzma(*s.codec) ? kLzmaPropsSize : 0);
      std::optional<std::vector<NsisBlock>> chain;
      if (frame_next) {
        // The block's LZMA property bytes move into the segment, after its length.
        const uint64_t props = Props(*s.codec);
        bytes.insert(bytes.end(), file.begin() + out - props, file.begin() + out);
        t.framing = Framing::kBlock;
        t.header = next_header;
        t.expanded_length += props;
        t.coded_length += kBlockLengthSize + props;
      } else if (std::find(solid_streams.begin(), solid_streams.end(), stream) != solid_streams.end()) {
        chain = ReadChain(expanded, false);
        if (chain && chain->empty()) chain.reset();
      }
      if (chain) {
        t.framing = Framing::kChain;
        t.header = true;
        t.expanded_length = 0;
        for (const NsisBlock& b : *chain) {
          const auto block = expanded.subspan(b.offset + kBlockLengthSize, b.length);
          bytes.insert(bytes.end(), block.begin(), block.end());
          t.blocks.push_back(b.length);
          t.expanded_length += b.length;
        }
      } else {
        bytes.insert(bytes.end(), expanded.begin(), expanded.end());
      }
      segments.push_back(std::move(t));
      frame_next = false;
    }
    in += s.expanded_length;
    out = end;
  }
  InstallerRecipe& result = framed.recipes[0];
  result.framed = std::any_of(segments.begin(), segments.end(),
                              [](const InstallerSegment& s) { return s.framing != Framing::kNone; });
  if (!result.framed || out != file.size()) return expansion;
  for (const ChainPlaces& chain : ChainsOf(result)) {
    PlaceOffsets(std::span<uint8_t>(bytes).subspan(chain.header_at, chain.header_length), chain.places, false);
  }
  return framed;
}

// The streams of the uninstallers kept in an installer's expanded data (in
// its streams, or stored beside them when compressing them again did not
// pay), or in a file that is no installer; the installer's own first header,
// at `first_header`, is no uninstaller's.
constexpr uint64_t kNoFirstHeader = ~uint64_t{0};
// The layouts of those uninstallers, each after the previous one's data: the
// chains whose block lengths the recipe may write.
std::vector<NsisLayout> NestedLayouts(std::span<const uint8_t> expanded, uint64_t first_header) {
  std::vector<NsisLayout> nested;
  uint64_t end = 0;
  for (uint64_t at : FindFirstHeaders(expanded)) {
    if (at == first_header || at < end) continue;
    auto uninstaller = ReadNestedUninstaller(expanded, at);
    if (!uninstaller) continue;
    end = uninstaller->data_end;
    nested.push_back(std::move(*uninstaller));
  }
  return nested;
}

std::vector<NsisStream> NestedStreams(std::span<const uint8_t> expanded, uint64_t first_header) {
  std::vector<NsisStream> nested;
  for (uint64_t at : FindFirstHeaders(expanded)) {
    if (at == first_header) continue;
    auto uninstaller = ReadNestedUninstaller(expanded, at);
    if (!uninstaller) continue;
    for (const NsisStream& stream : uninstaller->streams) {
      if (nested.empty() || stream.offset >= nested.back().offset + nested.back().length) nested.push_back(stream);
    }
  }
  return nested;
}

// `file` with every one of `streams` that `codec` (or, when unset, the codec
// that decodes the first of them) decodes replaced by its expanded bytes.
std::vector<uint8_t> DecodeStreams(std::span<const uint8_t> file, const std::vector<NsisStream>& streams,
                                   std::optional<Codec>* codec) {
  std::vector<uint8_t> out;
  uint64_t copied = 0;
  for (const NsisStream& s : streams) {
    std::span<const uint8_t> stream = file.subspan(s.offset, s.length);
    for (Codec candidate : kCodecs) {
      if (*codec && candidate != **codec) continue;
      CodecSettings settings;
      const uint64_t left = kMaxExpanded - std::min<uint64_t>(kMaxExpanded, out.size());
      auto expanded = DecodeStream(candidate, stream, left, &settings);
      if (!expanded) continue;
      *codec = candidate;
      // LZMA's property bytes stay, as in the new installer's expansion.
      const uint64_t begin = s.offset + (IsLzma(candidate) ? kLzmaPropsSize : 0);
      out.insert(out.end(), file.begin() + copied, file.begin() + begin);
      out.insert(out.end(), expanded->begin(), expanded->end());
      copied = s.offset + s.length;
      break;
    }
  }
  out.insert(out.end(), file.begin() + copied, file.end());
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> DecodeInstaller(std::span<const uint8_t> installer) {
  auto layout = ReadNsisLayout(installer);
  if (!layout) return std::nullopt;
  std::optional<Codec> codec;
  std::vector<uint8_t> outer = DecodeStreams(installer, layout->streams, &codec);
  std::vector<NsisStream> nested = NestedStreams(outer, layout->first_header);
  if (nested.empty()) return outer;
  return DecodeStreams(outer, nested, &codec);
}

std::optional<std::vector<uint8_t>> DecodeKeptUninstallers(std::span<const uint8_t> file) {
  std::vector<NsisStream> nested = NestedStreams(file, kNoFirstHeader);
  if (nested.empty()) return std::nullopt;
  std::optional<Codec> codec;
  std::vector<uint8_t> decoded = DecodeStreams(file, nested, &codec);
  if (!codec) return std::nullopt;
  return decoded;
}

std::optional<InstallerExpansion> ExpandInstaller(std::span<const uint8_t> installer, Progress* progress,
                                                  bool frame_chains) {
  auto layout = ReadNsisLayout(installer);
  if (!layout) return std::nullopt;
  std::optional<Codec> codec;
  InstallerExpansion outer = ExpandStreams(installer, layout->streams, &codec, progress);
  if (frame_chains) outer = FrameChains(installer, {*layout}, std::move(outer));
  std::vector<NsisStream> nested = NestedStreams(outer.expanded, layout->first_header);
  if (nested.empty()) return outer;
  if (progress) progress->Phase("expanding the uninstaller");
  InstallerExpansion inner = ExpandStreams(outer.expanded, nested, &codec, progress);
  const auto& segments = inner.recipes[0].segments;
  if (std::none_of(segments.begin(), segments.end(), [](const InstallerSegment& s) { return s.codec; })) {
    return outer;
  }
  if (frame_chains) {
    inner = FrameChains(outer.expanded, NestedLayouts(outer.expanded, layout->first_header), std::move(inner));
  }
  inner.recipes.push_back(std::move(outer.recipes[0]));
  return inner;
}

bool CopiesExpanded(const InstallerRecipe& recipe) {
  return std::none_of(recipe.segments.begin(), recipe.segments.end(), [](const InstallerSegment& s) {
    return s.codec.has_value() || s.framing != Framing::kNone;
  });
}

bool RebuildInstaller(const InstallerRecipe& recipe, std::span<const uint8_t> expanded,
                      std::vector<uint8_t>* installer, std::string* error,
                      const std::function<void()>& done_with_input) {
  // Each segment's place in both files is known from the recipe, and the
  // coded segments are independent streams: they are encoded side by side,
  // as many at a time as there are processors and encoder memory for.
  const size_t count = recipe.segments.size();
  std::vector<uint64_t> in_at(count), out_at(count);
  uint64_t in_pos = 0, out_pos = 0, largest = 0;
  std::vector<size_t> coded;
  for (size_t i = 0; i < count; ++i) {
    const InstallerSegment& s = recipe.segments[i];
    in_at[i] = in_pos;
    out_at[i] = out_pos;
    in_pos += s.expanded_length;
    out_pos += s.coded_length;
    if (s.codec) {
      coded.push_back(i);
      largest = std::max(largest, EncoderMemory(*s.codec, s.settings));
    }
  }
  // The places of the blocks after each install header, by its segment.
  std::vector<const std::vector<uint64_t>*> places(count, nullptr);
  const std::vector<ChainPlaces> chains = ChainsOf(recipe);
  for (const ChainPlaces& chain : chains) places[chain.segment] = &chain.places;
  installer->assign(out_pos, 0);
  for (size_t i = 0; i < count; ++i) {
    const InstallerSegment& s = recipe.segments[i];
    if (s.codec) continue;
    if (s.framing == Framing::kChain) {
      WriteChain(s.blocks, expanded.data() + in_at[i], installer->data() + out_at[i], places[i]);
      continue;
    }
    std::copy_n(expanded.begin() + in_at[i], s.expanded_length, installer->begin() + out_at[i]);
  }
  // A solid stream's encoder reads its chain with the blocks' lengths, and
  // an install header's encoder the header with its offsets: those inputs
  // are made first, one after another. When every encoder reads one of its
  // own, the expanded file is let go before they start.
  // A block's length and LZMA property bytes are written here too.
  std::vector<std::vector<uint8_t>> inputs(count);
  for (size_t i : coded) {
    const InstallerSegment& s = recipe.segments[i];
    std::span<const uint8_t> input = expanded.subspan(in_at[i], s.expanded_length);
    if (s.framing == Framing::kBlock) {
      uint8_t* place = installer->data() + out_at[i];
      PutBlockLength(place, static_cast<uint32_t>(s.coded_length - kBlockLengthSize) | kCodedBlockBit);
      std::copy_n(input.begin(), PropsBefore(s), place + kBlockLengthSize);
      if (places[i]) {
        inputs[i].assign(input.begin() + PropsBefore(s), input.end());
        PlaceOffsets(inputs[i], *places[i], true);
      }
    } else if (s.framing == Framing::kChain) {
      inputs[i].resize(s.expanded_length + kBlockLengthSize * s.blocks.size());
      WriteChain(s.blocks, input.data(), inputs[i].data(), places[i]);
    }
  }
  auto owns_input = [&](size_t i) {
    return recipe.segments[i].framing == Framing::kChain || (recipe.segments[i].framing == Framing::kBlock && places[i]);
  };
  if (std::all_of(coded.begin(), coded.end(), owns_input) && done_with_input) done_with_input();
  const size_t threads = EncoderThreads(largest, coded.size());
  const bool spare_processor = SpareProcessors(threads);
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{count};
  std::mutex error_mutex;
  std::exception_ptr thrown;
  auto work = [&] {
    for (size_t k = next++; k < coded.size() && failed == count; k = next++) {
      const size_t i = coded[k];
      const InstallerSegment& s = recipe.segments[i];
      try {
        std::span<uint8_t> place(installer->data() + out_at[i], s.coded_length);
        std::span<const uint8_t> input = inputs[i];
        const bool own = owns_input(i);
        if (!own) input = expanded.subspan(in_at[i], s.expanded_length);
        if (s.framing == Framing::kBlock) {
          place = place.subspan(kBlockLengthSize + PropsBefore(s));
          if (!own) input = input.subspan(PropsBefore(s));
        }
        if (!EncodeStreamInto(*s.codec, s.settings, input, place, spare_processor) ||
            (s.coded_digest && Sha256(place) != *s.coded_digest)) {
          size_t expected = count;
          failed.compare_exchange_strong(expected, i);
          return;
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!thrown) thrown = std::current_exception();
        size_t expected = count;
        failed.compare_exchange_strong(expected, i);
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (thrown) std::rethrow_exception(thrown);
  if (failed != count) {
    installer->clear();
    *error = "installer stream " + std::to_string(failed.load()) + " does not encode to the bytes the patch names";
    return false;
  }
  return true;
}

void WriteInstallerRecipe(const InstallerRecipe& recipe, RecipeLayout layout, std::vector<uint8_t>* out) {
  if (layout == RecipeLayout::kFixed) {
    PutU32(out, static_cast<uint32_t>(recipe.segments.size()));
    for (const auto& s : recipe.segments) {
      PutU8(out, s.codec ? static_cast<uint8_t>(*s.codec) : kCopy);
      PutU64(out, s.expanded_length);
      if (!s.codec) continue;
      PutU64(out, s.coded_length);
      PutU32(out, s.settings.dictionary);
      Digest digest = s.coded_digest.value_or(Digest{});
      out->insert(out->end(), digest.begin(), digest.end());
    }
    return;
  }
  const bool framed = layout == RecipeLayout::kFramed;
  PutVarint(*out, recipe.segments.size());
  for (const auto& s : recipe.segments) {
    const uint8_t codec = s.codec ? static_cast<uint8_t>(*s.codec) : kCopy;
    if (!framed) {
      PutU8(out, codec);
    } else {
      PutU8(out, static_cast<uint8_t>(codec | static_cast<uint8_t>(s.framing) << kFramingShift |
                                      (s.header ? kHeaderBit : 0)));
    }
    if (s.framing == Framing::kChain) {
      PutVarint(*out, s.blocks.size());
      for (uint64_t length : s.blocks) PutVarint(*out, length);
    } else {
      PutVarint(*out, s.expanded_length);
    }
    if (!s.codec) continue;
    // A block's coded bytes, after its length.
    PutVarint(*out, s.coded_length - (s.framing == Framing::kBlock ? kBlockLengthSize : 0));
    if (IsLzma(*s.codec)) PutVarint(*out, s.settings.dictionary);
  }
}

bool ReadInstallerRecipe(std::span<const uint8_t> bytes, RecipeLayout layout, uint64_t expanded_size,
                         uint64_t installer_size, InstallerRecipe* recipe, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = "its installer recipe " + what;
    return false;
  };
  const bool fixed = layout == RecipeLayout::kFixed;
  size_t pos = 0;
  auto number = [&](uint64_t* v, size_t fixed_size) {
    if (!fixed) return GetVarint(bytes, &pos, v);
    if (bytes.size() - pos < fixed_size) return false;
    *v = 0;
    for (size_t i = fixed_size; i-- > 0;) *v = (*v << 8) | bytes[pos + i];
    pos += fixed_size;
    return true;
  };
  // The fewest bytes a segment takes: kind and expanded length.
  const size_t least_record = fixed ? kCopyRecord : 2;
  uint64_t count = 0;
  if (!number(&count, 4) || count > (bytes.size() - pos) / least_record) return fail("is truncated");
  recipe->segments.clear();
  recipe->segments.reserve(count);
  uint64_t expanded_total = 0, installer_total = 0;
  const bool framed = layout == RecipeLayout::kFramed;
  recipe->framed = framed;
  for (uint64_t i = 0; i < count; ++i) {
    InstallerSegment s;
    uint64_t kind = 0;
    if (!number(&kind, 1)) return fail("is truncated");
    if (framed) {
      if (kind > (kCodecMask | kFramingMask | kHeaderBit)) return fail("names an unknown segment kind " + std::to_string(kind));
      s.framing = static_cast<Framing>((kind & kFramingMask) >> kFramingShift);
      s.header = (kind & kHeaderBit) != 0;
      kind &= kCodecMask;
      if (s.framing > Framing::kChain || (s.framing == Framing::kBlock && kind == kCopy) ||
          (s.header && s.framing == Framing::kNone)) {
        return fail("names an unknown framing");
      }
    }
    if (s.framing == Framing::kChain) {
      // The blocks' lengths, each at least one byte of the recipe, each
      // within its 31 bits and together within the expanded file.
      uint64_t blocks = 0;
      if (!number(&blocks, 8) || blocks == 0 || blocks > bytes.size() - pos) return fail("is truncated");
      s.blocks.resize(blocks);
      for (uint64_t& length : s.blocks) {
        if (!number(&length, 8)) return fail("is truncated");
        if (length > kMaxBlockLength || length > expanded_size - expanded_total - s.expanded_length) {
          return fail("names a block past its input");
        }
        s.expanded_length += length;
      }
    } else if (!number(&s.expanded_length, 8)) {
      return fail("is truncated");
    }
    // The bytes the chain's blocks take with their lengths.
    const uint64_t framed_length = s.expanded_length + kBlockLengthSize * s.blocks.size();
    if (kind == kCopy) {
      s.coded_length = framed_length;
    } else if (kind >= static_cast<uint8_t>(Codec::kDeflate) && kind <= static_cast<uint8_t>(Codec::kMakensisLzma)) {
      s.codec = static_cast<Codec>(kind);
      uint64_t dictionary = 0;
      if (!number(&s.coded_length, 8)) return fail("is truncated");
      if ((fixed || IsLzma(*s.codec)) && !number(&dictionary, 4)) return fail("is truncated");
      if (fixed) {
        Digest digest;
        if (bytes.size() - pos < digest.size()) return fail("is truncated");
        std::copy_n(bytes.begin() + pos, digest.size(), digest.begin());
        pos += digest.size();
        s.coded_digest = digest;
      }
      if (IsLzma(*s.codec)) {
        if (dictionary < kMinLzmaDictionary || dictionary > kMaxLzmaDictionary) {
          return fail("names an LZMA dictionary outside the encoder's range");
        }
      } else if (dictionary != 0) {
        return fail("gives a codec without one a dictionary");
      }
      s.settings.dictionary = static_cast<uint32_t>(dictionary);
    } else {
      return fail("names an unknown codec " + std::to_string(kind));
    }
    if (s.expanded_length > expanded_size - expanded_total || s.coded_length > installer_size - installer_total) {
      return fail("does not fit the files' sizes");
    }
    if (s.codec && s.coded_length > MaxCodedLength(*s.codec, framed_length)) {
      return fail("names more coded bytes than the encoder makes");
    }
    if (s.framing == Framing::kBlock) {
      // The block's length comes before its bytes; an LZMA block's first 5
      // are its property bytes, copied.
      if (s.coded_length > kMaxBlockLength || kBlockLengthSize > installer_size - installer_total - s.coded_length ||
          s.expanded_length < PropsBefore(s) || s.coded_length < PropsBefore(s)) {
        return fail("does not fit the files' sizes");
      }
      s.coded_length += kBlockLengthSize;
    }
    expanded_total += s.expanded_length;
    installer_total += s.coded_length;
    recipe->segments.push_back(std::move(s));
  }
  if (pos != bytes.size()) return fail("has bytes after its last segment");
  if (expanded_total != expanded_size || installer_total != installer_size) {
    return fail("does not add up to the files' sizes");
  }
  return true;
}

}  // namespace differ
