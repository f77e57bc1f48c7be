#include "tools/differ/patch_format.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include "tools/differ/branch_filter.h"
#include "tools/differ/codecs.h"
#include "tools/differ/free_memory.h"
#include "tools/differ/gen_report.h"
#include "tools/differ/nsis_layout.h"
#include "tools/differ/sha256.h"
#include "tools/differ/stream_packing.h"
#include "tools/differ/stub_base.h"

namespace differ {
namespace {

constexpr uint8_t kMagic[8] = {'S', 'M', 'D', 'F', '\r', '\n', 0x1A, '\n'};

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The streams in the order they are stored.
std::array<std::vector<uint8_t>*, kStreamCount> StreamsOf(DeltaStreams& s) {
  return {&s.diff_lengths, &s.extra_lengths, &s.seeks, &s.diff_gaps, &s.diff_values, &s.extra};
}
constexpr const char* kStreamNames[kStreamCount] = {"difference-length", "new-byte-length", "seek",
                                                    "difference-gap",    "difference",      "new-byte"};

// The dictionary the LZMA encoder names for streams of up to 64 KiB.
constexpr uint64_t kSmallestLzmaDictionary = 1 << 16;

// The `raw_size` bytes `packed` holds: one zstd frame, or with
// `coder_named` a coder byte and then that coder's stream.
bool Decompress(std::span<const uint8_t> packed, uint64_t raw_size, bool coder_named, const char* name,
                std::vector<uint8_t>* out, std::string* error) {
  auto fail = [&](const char* what) {
    *error = std::string("the patch is damaged: its ") + name + " stream " + what;
    return false;
  };
  if (coder_named) {
    if (packed.empty()) return fail("names no coder");
    const uint8_t coder = packed[0];
    packed = packed.subspan(1);
    if (coder == kCoderLzma) {
      // The decoder allocates the dictionary the property bytes name. The
      // encoder's is the stream's size, which it raises to at least 64 KiB
      // and rounds up to 2^n or 3 * 2^n: a larger one is forged.
      if (packed.size() < 5) return fail("is not one complete LZMA stream");
      const uint32_t dictionary = GetU32(packed.data() + 1);
      if (dictionary > std::max<uint64_t>(2 * raw_size, kSmallestLzmaDictionary)) {
        return fail("names too large a dictionary");
      }
      // One byte more than the header names lets the decoder reach the end
      // marker after the last byte; a longer stream fails there.
      CodecSettings settings;
      std::optional<std::vector<uint8_t>> bytes = DecodeStream(Codec::kLzma, packed, raw_size + 1, &settings);
      if (!bytes) return fail("is not one complete LZMA stream");
      if (bytes->size() != raw_size) return fail("does not hold the size the header names");
      *out = std::move(*bytes);
      return true;
    }
    if (coder != kCoderZstd) return fail("names an unknown coder");
  }
  if (ZSTD_findFrameCompressedSize(packed.data(), packed.size()) != packed.size()) {
    return fail("is not one complete zstd frame");
  }
  if (ZSTD_getFrameContentSize(packed.data(), packed.size()) != raw_size) {
    return fail("does not hold the size the header names");
  }
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  out->resize(raw_size);
  size_t n = ZSTD_decompressDCtx(dctx.get(), out->data(), out->size(), packed.data(), packed.size());
  if (ZSTD_isError(n) || n != raw_size) return fail("does not decompress");
  return true;
}

// The delta's streams, packed, with their unpacked sizes.
struct PackedDelta {
  std::vector<uint8_t> packed[kStreamCount];
  uint64_t raw_sizes[kStreamCount];
  size_t body = 0;
};

// Packs the streams of a delta, each raw stream dropped once it is packed,
// the coder trials side by side within `budget` bytes (SmallerDelta says how
// many).
PackedDelta Pack(DeltaStreams streams, uint64_t budget) {
  HeavyStage stage;
  auto raw = StreamsOf(streams);
  PackedDelta out;
  std::span<const uint8_t> spans[kStreamCount];
  for (size_t i = 0; i < kStreamCount; ++i) {
    out.raw_sizes[i] = raw[i]->size();
    spans[i] = *raw[i];
  }
  std::vector<std::vector<uint8_t>> packed = PackStreams(spans, budget, [&](size_t i) {
    *raw[i] = {};
    raw[i]->shrink_to_fit();
  });
  for (size_t i = 0; i < kStreamCount; ++i) {
    out.packed[i] = std::move(packed[i]);
    out.body += out.packed[i].size();
  }
  return out;
}

PackedDelta PackDelta(std::span<const uint8_t> old_data, std::span<const uint8_t> new_data, uint64_t budget,
                      Progress* progress) {
  DeltaStreams streams;
  {
    HeavyStage stage;
    streams = ComputeTriedDelta(old_data, new_data, progress);
  }
  return Pack(std::move(streams), budget);
}

// `head` followed by `tail`, in one buffer.
std::vector<uint8_t> Joined(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  std::vector<uint8_t> joined;
  joined.reserve(head.size() + tail.size());
  joined.insert(joined.end(), head.begin(), head.end());
  joined.insert(joined.end(), tail.begin(), tail.end());
  return joined;
}

// The old file followed by the NSIS stubs: the base of an installer's delta.
std::vector<uint8_t> WithStubs(std::span<const uint8_t> old_data) { return Joined(old_data, NsisStubBase()); }

// One file of a filtered delta: `owned`, the caller's own buffer holding
// the file, filtered in place and decoded back when done (DecodeBranches
// undoes EncodeBranches exactly); or, without one, a filtered copy of `data`.
class FilteredFile {
 public:
  FilteredFile(std::span<const uint8_t> data, std::vector<uint8_t>* owned) : owned_(owned) {
    if (!owned_) copy_.assign(data.begin(), data.end());
    EncodeBranches(bytes());
  }
  ~FilteredFile() {
    if (owned_) DecodeBranches(*owned_);
  }
  FilteredFile(const FilteredFile&) = delete;
  FilteredFile& operator=(const FilteredFile&) = delete;
  std::span<uint8_t> bytes() { return owned_ ? std::span<uint8_t>(*owned_) : std::span<uint8_t>(copy_); }

 private:
  std::vector<uint8_t>* owned_;
  std::vector<uint8_t> copy_;
};

// The delta between the two files with the branch filter applied to both,
// in place where the caller hands over a file's buffer (`old_owned`,
// `new_owned`, each null or holding the same bytes as its span): the files
// are filtered only while the delta matches, within its heavy stage, when no
// other stage reads them.
PackedDelta PackFilteredDelta(std::span<const uint8_t> old_data, std::span<const uint8_t> new_data,
                              std::vector<uint8_t>* old_owned, std::vector<uint8_t>* new_owned, uint64_t budget) {
  DeltaStreams streams;
  {
    HeavyStage stage;
    FilteredFile old_filtered(old_data, old_owned);
    FilteredFile new_filtered(new_data, new_owned);
    streams = ComputeTriedDelta(old_filtered.bytes(), new_filtered.bytes());
  }
  return Pack(std::move(streams), budget);
}

}  // namespace

namespace {

// The delta's base as the transform-step stream names it: the old file (0),
// and the stubs (1), the old installer decoded and the stubs (2), the old
// file with the uninstallers it holds decoded and the stubs (3).
enum BaseKind : uint8_t { kOldBase = 0, kStubBase = 1, kDecodedInstallerBase = 2, kDecodedUninstallersBase = 3 };

// The seventh stream: the delta's file and base, then the steps that encode
// the installer's streams again, or no step. For base 3, `decoded_size` is
// the size of the decoded old file.
std::vector<uint8_t> StepsStream(const std::optional<InstallerExpansion>& expansion,
                                 std::span<const uint8_t> target, uint64_t new_size, BaseKind base,
                                 uint64_t decoded_size) {
  std::vector<uint8_t> raw;
  PutU64(raw, target.size());
  Digest target_digest = Sha256(target);
  raw.insert(raw.end(), target_digest.begin(), target_digest.end());
  raw.push_back(base);
  Digest stubs_digest{};
  if (expansion) stubs_digest = Sha256(NsisStubBase());
  raw.insert(raw.end(), stubs_digest.begin(), stubs_digest.end());
  PutU32(raw, expansion ? static_cast<uint32_t>(expansion->recipes.size()) : 0);
  if (base == kDecodedUninstallersBase) PutU64(raw, decoded_size);
  if (expansion) {
    // Each step's output is the next one's input; the last one's is the new file.
    std::vector<uint64_t> outputs;
    for (size_t i = 1; i < expansion->recipes.size(); ++i) {
      uint64_t size = 0;
      for (const auto& s : expansion->recipes[i].segments) size += s.expanded_length;
      outputs.push_back(size);
    }
    outputs.push_back(new_size);
    for (size_t i = 0; i < expansion->recipes.size(); ++i) {
      std::vector<uint8_t> recipe;
      const bool framed = expansion->recipes[i].framed;
      WriteInstallerRecipe(expansion->recipes[i], framed ? RecipeLayout::kFramed : RecipeLayout::kCompact, &recipe);
      raw.push_back(static_cast<uint8_t>(framed ? TransformStep::Kind::kFramedInstallerStreams
                                                : TransformStep::Kind::kCompactInstallerStreams));
      PutU64(raw, outputs[i]);
      PutU64(raw, recipe.size());
      raw.insert(raw.end(), recipe.begin(), recipe.end());
    }
  }
  return raw;
}

// What the header says of gen's two inputs, taken once: gen may let the
// inputs go before the patch is assembled.
struct InputFacts {
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  Digest old_digest{};
  Digest new_digest{};
};

// A whole patch of `version` from its packed parts; `steps` and `map` are
// raw, and packed here when the version has them.
std::vector<uint8_t> Assemble(uint32_t version, uint32_t flags, const InputFacts& inputs, const PackedDelta& delta,
                              const std::vector<uint8_t>& steps, const std::vector<uint8_t>& map) {
  std::vector<uint8_t> steps_packed, map_packed;
  if (version >= kTransformFormatVersion) steps_packed = PackStream(steps);
  if (version >= kExecutableFormatVersion) map_packed = PackStream(map);
  const auto& packed = delta.packed;
  std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.reserve(HeaderSizeOf(version) + delta.body + steps_packed.size() + map_packed.size());
  PutU32(out, version);
  PutU32(out, flags | kFlagStreamCoders);
  PutU64(out, inputs.old_size);
  PutU64(out, inputs.new_size);
  out.insert(out.end(), inputs.old_digest.begin(), inputs.old_digest.end());
  out.insert(out.end(), inputs.new_digest.begin(), inputs.new_digest.end());
  for (size_t i = 0; i < kStreamCount; ++i) {
    PutU64(out, delta.raw_sizes[i]);
    PutU64(out, packed[i].size());
  }
  if (version >= kTransformFormatVersion) {
    PutU64(out, steps.size());
    PutU64(out, steps_packed.size());
  }
  if (version >= kExecutableFormatVersion) {
    PutU64(out, map.size());
    PutU64(out, map_packed.size());
  }
  // The integrity digest covers the header before it and the whole body.
  Digest integrity = Sha256Of(
      {out, packed[0], packed[1], packed[2], packed[3], packed[4], packed[5], steps_packed, map_packed});
  out.insert(out.end(), integrity.begin(), integrity.end());
  for (const auto& p : packed) out.insert(out.end(), p.begin(), p.end());
  out.insert(out.end(), steps_packed.begin(), steps_packed.end());
  out.insert(out.end(), map_packed.begin(), map_packed.end());
  return out;
}

// The smaller of the deltas from `base` to `target` without and with the
// branch filter, and the flags that say which; the phase is named after
// `what`. With `report`, both go in its candidates. `base_owned` and
// `target_owned`, where not null, are the buffers that hold `base` and
// `target`, which the filtered delta may change while it runs (PackFilteredDelta).
PackedDelta SmallerDelta(std::span<const uint8_t> base, std::span<const uint8_t> target,
                         std::vector<uint8_t>* base_owned, std::vector<uint8_t>* target_owned, uint32_t* flags,
                         const std::string& what, Progress* progress, PatchReport* report) {
  // Packing may take what the filtered delta's matching takes: the index of
  // the base, and copies of the files it does not own. So the packing stages
  // do not raise gen's peak.
  const uint64_t budget = MatchingMemory(base.size()) + (base_owned ? 0 : base.size()) +
                          (target_owned ? 0 : target.size());
  // The two are independent; the filtered one runs on a thread of its own.
  std::future<PackedDelta> filtered_run = std::async(
      std::launch::async, [&] { return PackFilteredDelta(base, target, base_owned, target_owned, budget); });
  if (progress) progress->Phase("matching " + what);
  PackedDelta delta = PackDelta(base, target, budget, progress);
  PackedDelta filtered = filtered_run.get();
  if (report) {
    report->candidates.push_back({what, delta.body});
    report->candidates.push_back({what + " with the branch filter", filtered.body});
  }
  *flags = 0;
  if (filtered.body < delta.body) {
    *flags = kFlagBranchFilter;
    return filtered;
  }
  return delta;
}

}  // namespace

std::vector<uint8_t> MakePatch(std::span<const uint8_t> old_data, std::span<const uint8_t> new_data,
                               Progress* progress, PatchReport* report, const InputDone& input_done) {
  InputFacts inputs;
  inputs.old_size = old_data.size();
  inputs.new_size = new_data.size();
  {
    std::future<Digest> old_digest = std::async(std::launch::async, [old_data] { return Sha256(old_data); });
    inputs.new_digest = Sha256(new_data);
    inputs.old_digest = old_digest.get();
  }
  if (progress) progress->Phase("expanding the new installer");
  // From an old installer, whose decoded streams keep their blocks' lengths
  // (the delta copies them from there), the expansion keeps them too; from a
  // setup bin, which holds the files end to end, they go into the recipe.
  const bool old_installer = ReadNsisLayout(old_data).has_value();
  std::optional<InstallerExpansion> expansion = ExpandInstaller(new_data, progress, !old_installer);
  // It grew as its streams were expanded; it is held to the end. The new
  // installer itself is read no more: its expansion stands for it.
  if (expansion) {
    expansion->expanded.shrink_to_fit();
    if (input_done) input_done(new_data);
  }
  std::span<const uint8_t> target = expansion ? std::span<const uint8_t>(expansion->expanded) : new_data;
  // When the old file is an installer too (gen from OLD.exe rather than from
  // its setup bin), its streams are decoded, so that the delta finds the
  // payload that the new installer's expansion holds. A setup bin holds no
  // installer's streams, but it may hold an uninstaller, whose streams
  // (its header, its plugins) are decoded in the same way.
  std::optional<std::vector<uint8_t>> old_decoded;
  BaseKind base_kind = expansion ? kStubBase : kOldBase;
  if (expansion) {
    old_decoded = DecodeInstaller(old_data);
    if (old_decoded) {
      if (!std::equal(old_decoded->begin(), old_decoded->end(), old_data.begin(), old_data.end())) {
        base_kind = kDecodedInstallerBase;
      }
    } else if ((old_decoded = DecodeKeptUninstallers(old_data))) {
      base_kind = kDecodedUninstallersBase;
    }
  }
  const bool decoded_base = base_kind == kDecodedInstallerBase || base_kind == kDecodedUninstallersBase;
  const uint64_t decoded_size = decoded_base ? old_decoded->size() : 0;
  std::vector<uint8_t> with_stubs;
  if (expansion) with_stubs = WithStubs(decoded_base ? std::span<const uint8_t>(*old_decoded) : old_data);
  old_decoded.reset();
  // The base with the stubs is a copy: the old file is read no more.
  if (expansion && input_done) input_done(old_data);
  std::span<const uint8_t> base = expansion ? std::span<const uint8_t>(with_stubs) : old_data;
  const std::vector<uint8_t> steps = StepsStream(expansion, target, new_data.size(), base_kind, decoded_size);
  // The stubs are copied into the base and their digest taken: their own
  // pages are read no more.
  if (expansion) ReleaseProgramPages(NsisStubBase());

  // The executables' pairing does not depend on the plain deltas: it runs on
  // a thread of its own meanwhile (not on a decoded installer, whose size
  // the patch does not record, so its reader cannot check a map before the
  // old file is read).
  std::future<std::optional<BaseAdjustment>> plan_run;
  // It holds the blanked images and their references beside its delta's
  // suffix array, so all of it is one heavy stage, taken in turn with
  // theirs; the images are blanked in place in the buffers this call owns,
  // which no other stage reads meanwhile.
  if (base_kind != kDecodedInstallerBase) {
    plan_run = std::async(std::launch::async, [&] {
      HeavyStage stage;
      return PlanBaseAdjustment(base, target, expansion ? &with_stubs : nullptr,
                                expansion ? &expansion->expanded : nullptr);
    });
  }

  // Whether the filter pays depends on how much of the files is x86 code and
  // how it moved (on an installer whose programs did not change, it only
  // costs); both deltas are made, side by side, and the worse one dropped.
  uint32_t flags = 0;
  // The base and target the installer's expansion made are this call's own.
  std::vector<uint8_t>* const target_owned = expansion ? &expansion->expanded : nullptr;
  PackedDelta delta =
      SmallerDelta(base, target, expansion ? &with_stubs : nullptr, target_owned, &flags, "files", progress, report);
  std::vector<uint8_t> patch =
      Assemble(expansion ? kTransformFormatVersion : kFormatVersion, flags, inputs, delta, steps, {});
  delta = {};
  if (report) report->plain_patch_bytes = patch.size();

  // The same from the base with its executables adjusted, kept when smaller.
  if (progress) progress->Phase("pairing executables");
  const std::optional<BaseAdjustment> plan = plan_run.valid() ? plan_run.get() : std::nullopt;
  // The pairing -explain describes: the plan, or the pruned one when its
  // patch is the one kept.
  std::optional<BaseAdjustment> kept_plan = plan;
  // The patch from the base with `adjustment`'s executables adjusted, when
  // it is smaller than the best so far.
  auto try_adjustment = [&](const BaseAdjustment& adjustment, const std::string& what) {
    // The base with the stubs is this call's own: it is adjusted in place
    // and put back once the deltas from it are made (nothing else reads it
    // meanwhile). The old file itself is adjusted in a copy.
    std::vector<uint8_t> copy;
    std::optional<UndoLog> undo;
    if (expansion) {
      undo.emplace(with_stubs);
    } else {
      copy.assign(base.begin(), base.end());
    }
    std::vector<uint8_t>& adjusted = expansion ? with_stubs : copy;
    std::string error;
    if (!AdjustBase(adjustment, adjusted, &error, undo ? &*undo : nullptr)) return false;
    // A base the map leaves as it was (twins that did not change, such as
    // an installer's stub) gives the same delta again.
    if (undo ? !undo->Changed() : std::equal(adjusted.begin(), adjusted.end(), base.begin())) return false;
    if (undo) undo->ShrinkToFit();
    std::vector<uint8_t> map;
    WriteBaseAdjustment(adjustment, &map);
    uint32_t adjusted_flags = 0;
    PackedDelta adjusted_delta =
        SmallerDelta(adjusted, target, &adjusted, target_owned, &adjusted_flags, what, progress, report);
    if (undo) undo->Restore();
    std::vector<uint8_t> candidate =
        Assemble(kExecutableFormatVersion, adjusted_flags, inputs, adjusted_delta, steps, map);
    if (report && (report->adjusted_patch_bytes == 0 || candidate.size() < report->adjusted_patch_bytes)) {
      report->adjusted_patch_bytes = candidate.size();
      report->map_bytes = map.size();
    }
    if (candidate.size() >= patch.size()) return false;
    patch = std::move(candidate);
    return true;
  };
  if (plan) {
    try_adjustment(*plan, "adjusted executables");
    // Intervals that place few references cost the map more than they save
    // the delta on some images and not on others: both are made.
    if (std::optional<BaseAdjustment> pruned = PruneBaseAdjustment(*plan, base, target)) {
      if (try_adjustment(*pruned, "adjusted executables, map pruned")) kept_plan = std::move(pruned);
    }
    // Target moves fix references the intervals place wrongly, at a cost in
    // the map that pays on most programs but not on all: the plan with
    // moves, pruned (which did best on every tuning pair) or, when pruning
    // leaves nothing out, as it is, is one more candidate.
    if (std::optional<BaseAdjustment> moved = MoveTargets(*plan, base, target)) {
      std::optional<BaseAdjustment> moved_pruned = PruneBaseAdjustment(*moved, base, target);
      BaseAdjustment& tried = moved_pruned ? *moved_pruned : *moved;
      if (try_adjustment(tried, moved_pruned ? "adjusted executables, targets moved, map pruned"
                                             : "adjusted executables, targets moved")) {
        kept_plan = std::move(tried);
      }
    }
  }
  if (report) {
    report->installer = expansion.has_value();
    report->old_file = base_kind == kDecodedInstallerBase      ? PatchReport::OldFile::kInstallerDecoded
                       : base_kind == kDecodedUninstallersBase ? PatchReport::OldFile::kUninstallersDecoded
                                                               : PatchReport::OldFile::kAsItIs;
    report->old_decoded_bytes = decoded_size;
    ExplainPatch(base, target, kept_plan, patch, report);
  }
  return patch;
}

namespace {

// Reads the transform steps of version 2 or 3 and checks them against the
// sizes the header names; the delta's checks then use the delta's own size.
// Version 3 may have no step: then the delta rebuilds the new file itself.
bool ReadSteps(std::span<const uint8_t> raw, PatchHeader* header, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = "the patch is damaged: " + what;
    return false;
  };
  constexpr size_t kFixed = 8 + 32 + 1 + 32 + 4;
  constexpr size_t kStepFixed = 1 + 8 + 8;
  if (raw.size() < kFixed) return fail("its transform steps are truncated");
  header->delta_size = GetU64(raw.data());
  std::memcpy(header->delta_digest.data(), raw.data() + 8, 32);
  if (raw[40] > kDecodedUninstallersBase) return fail("it names an unknown delta base " + std::to_string(raw[40]));
  header->stub_base = raw[40] >= kStubBase;
  header->decoded_base = raw[40] == kDecodedInstallerBase;
  header->decoded_uninstallers = raw[40] == kDecodedUninstallersBase;
  if (header->decoded_base && header->version == kExecutableFormatVersion) {
    return fail("it adjusts the executables of a decoded base");
  }
  std::memcpy(header->stub_base_digest.data(), raw.data() + 41, 32);
  uint32_t count = GetU32(raw.data() + 73);
  raw = raw.subspan(kFixed);
  header->decoded_size = 0;
  if (header->decoded_uninstallers) {
    if (raw.size() < 8) return fail("its transform steps are truncated");
    header->decoded_size = GetU64(raw.data());
    raw = raw.subspan(8);
  }
  if (count > raw.size() / kStepFixed) return fail("its transform steps are truncated");
  if (count == 0) {
    if (header->version != kExecutableFormatVersion) return fail("it has no transform step");
    if (header->delta_size != header->new_size || header->delta_digest != header->new_digest) {
      return fail("its delta without transform steps does not make the new file");
    }
  }
  header->steps.clear();
  uint64_t input_size = header->delta_size;
  for (uint32_t i = 0; i < count; ++i) {
    if (raw.size() < kStepFixed) return fail("its transform steps are truncated");
    TransformStep step;
    uint8_t kind = raw[0];
    step.output_size = GetU64(raw.data() + 1);
    uint64_t length = GetU64(raw.data() + 9);
    raw = raw.subspan(kStepFixed);
    if (length > raw.size()) return fail("its transform steps are truncated");
    if (kind < static_cast<uint8_t>(TransformStep::Kind::kInstallerStreams) ||
        kind > static_cast<uint8_t>(TransformStep::Kind::kFramedInstallerStreams)) {
      return fail("it names an unknown transform step " + std::to_string(kind));
    }
    if (i + 1 == count && step.output_size != header->new_size) {
      return fail("its last transform step does not make the new file's size");
    }
    step.kind = static_cast<TransformStep::Kind>(kind);
    const RecipeLayout layout = step.kind == TransformStep::Kind::kInstallerStreams ? RecipeLayout::kFixed
                                : step.kind == TransformStep::Kind::kCompactInstallerStreams ? RecipeLayout::kCompact
                                                                                             : RecipeLayout::kFramed;
    std::string why;
    if (!ReadInstallerRecipe(raw.first(length), layout, input_size, step.output_size, &step.installer, &why)) {
      return fail(why);
    }
    raw = raw.subspan(length);
    input_size = step.output_size;
    header->steps.push_back(std::move(step));
  }
  if (!raw.empty()) return fail("bytes after its last transform step");
  return true;
}

}  // namespace

bool ReadPatch(std::span<const uint8_t> patch, PatchHeader* header, DeltaStreams* streams,
               std::string* error) {
  if (patch.size() < sizeof(kMagic) || std::memcmp(patch.data(), kMagic, sizeof(kMagic)) != 0) {
    *error = "not a patch file (bad magic)";
    return false;
  }
  if (patch.size() < kHeaderSize) {
    *error = "the patch is truncated (header incomplete)";
    return false;
  }
  const uint8_t* p = patch.data();
  uint32_t version = GetU32(p + 8);
  if (version != kFormatVersion && version != kTransformFormatVersion && version != kExecutableFormatVersion) {
    *error = "unsupported patch format version " + std::to_string(version);
    return false;
  }
  // Version 2 has a seventh stream, the transform steps; version 3 an eighth,
  // the executable map.
  const size_t stream_count = kStreamCount + (version >= kTransformFormatVersion) + (version >= kExecutableFormatVersion);
  const size_t header_size = HeaderSizeOf(version);
  const size_t integrity_offset = header_size - 32;
  if (patch.size() < header_size) {
    *error = "the patch is truncated (header incomplete)";
    return false;
  }
  header->version = version;
  header->flags = GetU32(p + 12);
  header->old_size = GetU64(p + 16);
  header->new_size = GetU64(p + 24);
  std::memcpy(header->old_digest.data(), p + 32, 32);
  std::memcpy(header->new_digest.data(), p + 64, 32);
  uint64_t raw[kStreamCount + 2], packed[kStreamCount + 2];
  uint64_t body = 0;
  const uint64_t available = patch.size() - header_size;
  for (size_t i = 0; i < stream_count; ++i) {
    raw[i] = GetU64(p + 96 + 16 * i);
    packed[i] = GetU64(p + 104 + 16 * i);
    if (packed[i] > available - body) {
      *error = "the patch is truncated (its streams end early)";
      return false;
    }
    body += packed[i];
  }
  if (body != available) {
    *error = "the patch is damaged (bytes after its last stream)";
    return false;
  }
  Digest integrity = Sha256Of({patch.first(integrity_offset), patch.subspan(header_size)});
  if (std::memcmp(integrity.data(), p + integrity_offset, 32) != 0) {
    *error = "the patch is damaged (integrity digest mismatch)";
    return false;
  }
  // An intact patch can still be forged: check that the sizes agree with each
  // other before allocating anything for them.
  if ((header->flags & ~kKnownFlags) != 0) {
    *error = "the patch uses unknown flags";
    return false;
  }
  for (size_t i = 0; i < stream_count; ++i) {
    if (raw[i] / kMaxExpansion > packed[i]) {
      *error = "the patch is damaged (inconsistent stream sizes)";
      return false;
    }
  }
  const bool coder_named = (header->flags & kFlagStreamCoders) != 0;
  std::span<const uint8_t> rest = patch.subspan(header_size);
  header->delta_size = header->new_size;
  header->delta_digest = header->new_digest;
  header->stub_base = false;
  header->decoded_base = false;
  header->decoded_uninstallers = false;
  header->decoded_size = 0;
  header->steps.clear();
  header->adjustment.reset();
  if (version >= kTransformFormatVersion) {
    const uint64_t map_packed = version >= kExecutableFormatVersion ? packed[kStreamCount + 1] : 0;
    std::vector<uint8_t> steps;
    if (!Decompress(rest.last(packed[kStreamCount] + map_packed).first(packed[kStreamCount]), raw[kStreamCount],
                    coder_named, "transform-step", &steps, error) ||
        !ReadSteps(steps, header, error)) {
      return false;
    }
    if (version >= kExecutableFormatVersion) {
      std::vector<uint8_t> map;
      if (!Decompress(rest.last(map_packed), raw[kStreamCount + 1], coder_named, "executable-map", &map, error)) {
        return false;
      }
      const uint64_t old_size = header->decoded_uninstallers ? header->decoded_size : header->old_size;
      const uint64_t base_size = old_size + (header->stub_base ? NsisStubBase().size() : 0);
      BaseAdjustment adjustment;
      std::string why;
      if (!ReadBaseAdjustment(map, base_size, &adjustment, &why)) {
        *error = "the patch is damaged: " + why;
        return false;
      }
      header->adjustment = std::move(adjustment);
    }
  }
  // The non-zero differences and the new bytes are bytes of the delta's file.
  // A number in a control or gap column takes at most 10 bytes, and every step
  // but one, and every gap but the last, stands for at least one new byte.
  const uint64_t size = header->delta_size;
  bool sizes_ok = raw[4] <= size && raw[5] <= size - raw[4];
  for (size_t i = 0; i < 4; ++i) sizes_ok = sizes_ok && (raw[i] <= 10 || raw[i] / 10 - 1 <= size);
  if (!sizes_ok) {
    *error = "the patch is damaged (inconsistent stream sizes)";
    return false;
  }
  // LZMA decodes far slower than zstd: the streams are unpacked at the same
  // time, each on a thread of its own, and the first refusal in stream order
  // is reported.
  auto outs = StreamsOf(*streams);
  std::string errors[kStreamCount];
  std::future<bool> unpacked[kStreamCount];
  for (size_t i = 0; i < kStreamCount; ++i) {
    unpacked[i] = std::async(std::launch::async, Decompress, rest.first(packed[i]), raw[i], coder_named,
                             kStreamNames[i], outs[i], &errors[i]);
    rest = rest.subspan(packed[i]);
  }
  bool ok = true;
  for (size_t i = 0; i < kStreamCount; ++i) {
    if (!unpacked[i].get() && ok) {
      *error = errors[i];
      ok = false;
    }
  }
  return ok;
}

bool RebuildDeltaFile(const PatchHeader& header, const DeltaStreams& streams, std::span<const uint8_t> old_data,
                      std::vector<uint8_t>* delta_file, std::string* error) {
  const char* const kAnotherOldFile = "the patch was made for another old file";
  if (old_data.size() != header.old_size) {
    *error = kAnotherOldFile;
    return false;
  }
  // The old file's digest is computed on a thread of its own while the delta
  // rebuilds from it. A failure on the way is that of another old file when
  // the digest does not match.
  std::future<Digest> old_digest = std::async(std::launch::async, [old_data] { return Sha256(old_data); });
  std::optional<bool> old_ok;
  auto old_matches = [&] {
    if (!old_ok) old_ok = old_digest.get() == header.old_digest;
    return *old_ok;
  };
  auto fail = [&](const std::string& message) {
    *error = old_matches() ? message : kAnotherOldFile;
    return false;
  };
  std::span<const uint8_t> stubs;
  std::optional<std::vector<uint8_t>> decoded;
  if (header.stub_base) {
    stubs = NsisStubBase();
    if (Sha256(stubs) != header.stub_base_digest) {
      return fail("the patch was made with the NSIS stubs of another build of the differ");
    }
    if (header.decoded_base && !(decoded = DecodeInstaller(old_data))) {
      return fail("the patch was made for an old installer, and the old file is none");
    }
    if (header.decoded_uninstallers &&
        (!(decoded = DecodeKeptUninstallers(old_data)) || decoded->size() != header.decoded_size)) {
      return fail("the patch was made for an old file whose uninstallers decode otherwise");
    }
  }
  const std::span<const uint8_t> head = decoded ? std::span<const uint8_t>(*decoded) : old_data;
  bool rebuilt;
  if ((header.flags & kFlagBranchFilter) || header.adjustment) {
    // The base is changed before the delta reads it: a copy of its pieces.
    std::vector<uint8_t> base = Joined(head, stubs);
    decoded.reset();
    if (header.adjustment && !AdjustBase(*header.adjustment, base, error)) {
      return fail("the patch is damaged: " + *error);
    }
    if (header.flags & kFlagBranchFilter) EncodeBranches(base);
    rebuilt = ApplyDelta(base, streams, header.delta_size, delta_file, error);
    if (rebuilt && (header.flags & kFlagBranchFilter)) DecodeBranches(*delta_file);
  } else {
    rebuilt = ApplyDelta(DeltaBase{head, stubs}, streams, header.delta_size, delta_file, error);
  }
  if (!rebuilt) return fail("the patch is damaged: " + *error);
  if (!old_matches()) {
    *error = kAnotherOldFile;
    return false;
  }
  return true;
}

bool FinishNewFile(const PatchHeader& header, std::vector<uint8_t>* file, std::string* error,
                   const std::function<void(std::span<const uint8_t>)>& while_checking) {
  const char* const kDeltaDigest = "the rebuilt file does not have the digest the patch names for its transform steps";
  // A step that only copies (an installer of stored files) leaves the file as
  // it is. Before the first step that makes a new file, the delta's file is
  // checked on a thread of its own while that step runs.
  std::vector<uint8_t> delta_file;
  std::future<Digest> delta_digest;
  bool changed = false;
  for (const TransformStep& step : header.steps) {
    if (CopiesExpanded(step.installer)) continue;
    const bool first = !changed;
    changed = true;
    if (first) {
      delta_file = std::move(*file);
      delta_digest = std::async(std::launch::async, [&delta_file] { return Sha256(delta_file); });
    }
    std::vector<uint8_t> next;
    // The step's input goes as soon as the step needs it no more (a solid
    // stream's encoder reads a framed copy of its own), once checked.
    std::optional<Digest> checked;
    auto let_go = [&] {
      if (first) checked = delta_digest.get();
      std::vector<uint8_t>().swap(first ? delta_file : *file);  // its memory too
    };
    const bool stepped = RebuildInstaller(step.installer, first ? delta_file : *file, &next, error, let_go);
    if (first) {
      if ((checked ? *checked : delta_digest.get()) != header.delta_digest) {
        *error = kDeltaDigest;
        return false;
      }
      delta_file = {};
    }
    if (!stepped) {
      *error = "the patch is damaged: " + *error;
      return false;
    }
    *file = std::move(next);
  }
  // The new file's digest, on a thread of its own while `while_checking`
  // runs; when no step changed the delta's file, it is that file's digest too.
  Digest digest;
  if (while_checking) {
    std::future<Digest> new_digest = std::async(std::launch::async, [file] { return Sha256(*file); });
    while_checking(*file);
    digest = new_digest.get();
  } else {
    digest = Sha256(*file);
  }
  if (!header.steps.empty() && !changed && digest != header.delta_digest) {
    *error = kDeltaDigest;
    return false;
  }
  if (digest != header.new_digest) {
    *error = "the rebuilt file does not have the digest the patch names";
    return false;
  }
  return true;
}

bool RebuildNewFile(const PatchHeader& header, const DeltaStreams& streams,
                    std::span<const uint8_t> old_data, std::vector<uint8_t>* new_data,
                    std::string* error, const std::function<void(std::span<const uint8_t>)>& while_checking) {
  return RebuildDeltaFile(header, streams, old_data, new_data, error) &&
         FinishNewFile(header, new_data, error, while_checking);
}

}  // namespace differ
