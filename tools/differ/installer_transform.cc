#include "tools/differ/installer_transform.h"

#include <algorithm>
#include <cstring>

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
    s.coded_digest = Sha256(coded);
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
                                              CodecSettings* settings, std::span<const uint8_t>* coded) {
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
  if (!EncodesTo(codec, *settings, *expanded, *coded)) return std::nullopt;
  return expanded;
}

void PutU8(std::vector<uint8_t>* out, uint8_t v) { out->push_back(v); }
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Get(void* out, size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  template <typename T>
  bool Int(T* v) {
    uint8_t b[sizeof(T)];
    if (!Get(b, sizeof(T))) return false;
    *v = 0;
    for (int i = sizeof(T) - 1; i >= 0; --i) *v = static_cast<T>((*v << 8) | b[i]);
    return true;
  }
  size_t left() const { return bytes_.size() - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

constexpr uint8_t kCopy = 0;
// Bytes a segment takes in the recipe: kind and expanded length, then for a
// codec the coded length, the dictionary and the digest.
constexpr size_t kCopyRecord = 1 + 8;
constexpr size_t kCodecRecord = kCopyRecord + 8 + 4 + 32;

// `file` with those of `streams` (in file order, not overlapping) expanded
// that its codec reproduces. The codec is the one that decodes the first
// stream, unless `codec` names one already; it is set to it.
InstallerExpansion ExpandStreams(std::span<const uint8_t> file, const std::vector<NsisStream>& streams,
                                 std::optional<Codec>* codec) {
  Builder builder(file);
  for (const NsisStream& s : streams) {
    std::span<const uint8_t> stream = file.subspan(s.offset, s.length);
    for (Codec candidate : kCodecs) {
      if (*codec && candidate != **codec) continue;
      CodecSettings settings;
      std::span<const uint8_t> coded;
      std::optional<std::vector<uint8_t>> expanded = Reproduce(candidate, stream, builder.budget(), &settings, &coded);
      if (expanded) {
        *codec = candidate;
        builder.CopyUpTo(coded.data() - file.data());
        builder.Expand(candidate, settings, coded, std::move(*expanded));
        break;
      }
    }
  }
  builder.CopyUpTo(file.size());
  return builder.Take();
}

}  // namespace

std::optional<InstallerExpansion> ExpandInstaller(std::span<const uint8_t> installer) {
  auto layout = ReadNsisLayout(installer);
  if (!layout) return std::nullopt;
  std::optional<Codec> codec;
  InstallerExpansion outer = ExpandStreams(installer, layout->streams, &codec);
  // Uninstallers kept in the installer's data (in its streams, or stored
  // beside them when compressing them again did not pay), with their own
  // streams; the installer's own first header keeps its offset.
  std::vector<NsisStream> nested;
  for (uint64_t at : FindFirstHeaders(outer.expanded)) {
    if (at == layout->first_header) continue;
    auto uninstaller = ReadNestedUninstaller(outer.expanded, at);
    if (!uninstaller) continue;
    for (const NsisStream& stream : uninstaller->streams) {
      if (nested.empty() || stream.offset >= nested.back().offset + nested.back().length) nested.push_back(stream);
    }
  }
  if (nested.empty()) return outer;
  InstallerExpansion inner = ExpandStreams(outer.expanded, nested, &codec);
  const auto& segments = inner.recipes[0].segments;
  if (std::none_of(segments.begin(), segments.end(), [](const InstallerSegment& s) { return s.codec; })) {
    return outer;
  }
  inner.recipes.push_back(std::move(outer.recipes[0]));
  return inner;
}

bool RebuildInstaller(const InstallerRecipe& recipe, std::span<const uint8_t> expanded,
                      std::vector<uint8_t>* installer, std::string* error) {
  uint64_t size = 0;
  for (const auto& s : recipe.segments) size += s.coded_length;
  installer->clear();
  installer->reserve(size);
  uint64_t pos = 0;
  for (size_t i = 0; i < recipe.segments.size(); ++i) {
    const InstallerSegment& s = recipe.segments[i];
    std::span<const uint8_t> in = expanded.subspan(pos, s.expanded_length);
    pos += s.expanded_length;
    if (!s.codec) {
      installer->insert(installer->end(), in.begin(), in.end());
      continue;
    }
    std::vector<uint8_t> coded = EncodeStream(*s.codec, s.settings, in);
    if (coded.size() != s.coded_length || Sha256(coded) != s.coded_digest) {
      *error = "installer stream " + std::to_string(i) + " does not encode to the bytes the patch names";
      return false;
    }
    installer->insert(installer->end(), coded.begin(), coded.end());
  }
  return true;
}

void WriteInstallerRecipe(const InstallerRecipe& recipe, std::vector<uint8_t>* out) {
  PutU32(out, static_cast<uint32_t>(recipe.segments.size()));
  for (const auto& s : recipe.segments) {
    PutU8(out, s.codec ? static_cast<uint8_t>(*s.codec) : kCopy);
    PutU64(out, s.expanded_length);
    if (!s.codec) continue;
    PutU64(out, s.coded_length);
    PutU32(out, s.settings.dictionary);
    out->insert(out->end(), s.coded_digest.begin(), s.coded_digest.end());
  }
}

bool ReadInstallerRecipe(std::span<const uint8_t> bytes, uint64_t expanded_size, uint64_t installer_size,
                         InstallerRecipe* recipe, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = "its installer recipe " + what;
    return false;
  };
  Reader r(bytes);
  uint32_t count = 0;
  if (!r.Int(&count) || count > r.left() / kCopyRecord) return fail("is truncated");
  recipe->segments.clear();
  recipe->segments.reserve(count);
  uint64_t expanded_total = 0, installer_total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    InstallerSegment s;
    uint8_t kind = 0;
    if (!r.Int(&kind) || !r.Int(&s.expanded_length)) return fail("is truncated");
    if (kind == kCopy) {
      s.coded_length = s.expanded_length;
    } else if (kind >= static_cast<uint8_t>(Codec::kDeflate) && kind <= static_cast<uint8_t>(Codec::kMakensisLzma)) {
      s.codec = static_cast<Codec>(kind);
      if (!r.Int(&s.coded_length) || !r.Int(&s.settings.dictionary) ||
          !r.Get(s.coded_digest.data(), s.coded_digest.size())) {
        return fail("is truncated");
      }
      if (IsLzma(*s.codec)) {
        if (s.settings.dictionary < kMinLzmaDictionary || s.settings.dictionary > kMaxLzmaDictionary) {
          return fail("names an LZMA dictionary outside the encoder's range");
        }
      } else if (s.settings.dictionary != 0) {
        return fail("gives a codec without one a dictionary");
      }
    } else {
      return fail("names an unknown codec " + std::to_string(kind));
    }
    if (s.expanded_length > expanded_size - expanded_total || s.coded_length > installer_size - installer_total) {
      return fail("does not fit the files' sizes");
    }
    if (s.codec && s.coded_length > MaxCodedLength(*s.codec, s.expanded_length)) {
      return fail("names more coded bytes than the encoder makes");
    }
    expanded_total += s.expanded_length;
    installer_total += s.coded_length;
    recipe->segments.push_back(s);
  }
  if (r.left() != 0) return fail("has bytes after its last segment");
  if (expanded_total != expanded_size || installer_total != installer_size) {
    return fail("does not add up to the files' sizes");
  }
  return true;
}

}  // namespace differ
