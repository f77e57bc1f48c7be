#include "tools/differ/pe_transform.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "tools/differ/delta.h"
#include "tools/differ/dwarf_references.h"
#include "tools/differ/pe_references.h"

namespace differ {
namespace {

// An old image is paired only with a new image that received at least this
// many of its aligned bytes; fewer are chance matches of shared code.
constexpr uint64_t kMinPairBytes = 4096;

// The images of a file laid end to end, each with its references blanked,
// and where each image starts in the concatenation. In a copy; or, given the
// buffer that holds the file (`owned`), in that buffer itself: the images are
// moved to its start and blanked there, and the buffer is put back as it was
// when this goes (on an exception too). To put it back this keeps the bytes
// between images that the concatenation covers and a log of the bytes the
// blanking cleared (undo_log.h): together a small part of a copy of the
// images.
class BlankedImages {
 public:
  BlankedImages(std::span<const uint8_t> file, std::vector<uint8_t>* owned, const std::vector<PeImageInfo>& images)
      : owned_(owned), images_(images) {
    uint64_t total = 0;
    for (const PeImageInfo& image : images) {
      starts_.push_back(total);
      total += image.size;
    }
    starts_.push_back(total);
    if (owned_) {
      // The images are in order and apart, so each moves towards the start
      // and lands on no image still to move; the last one ends at or after
      // `total`, so what it lands on is its own bytes and those between
      // images, kept here.
      uint64_t end = 0;
      for (const PeImageInfo& image : images) {
        if (end < total) {
          gaps_.insert(gaps_.end(), owned_->begin() + end, owned_->begin() + std::min(image.offset, total));
        }
        end = image.offset + image.size;
      }
      bytes_ = std::span<uint8_t>(owned_->data(), total);
      undo_.emplace(bytes_);
    } else {
      copy_.resize(total);
      bytes_ = copy_;
    }
    try {
      for (size_t k = 0; k < images.size(); ++k) {
        // The debug sections' names lie after the image, where nothing has
        // moved yet: the images before it land before its start.
        const std::optional<DwarfSections> dwarf = NameDwarfSections(images[k], file.subspan(images[k].offset));
        uint8_t* at = bytes_.data() + starts_[k];
        std::memmove(at, file.data() + images[k].offset, images[k].size);
        moved_ = k + 1;
        // Data addresses are not looked for: in the debug sections they
        // hold they align as well unblanked, and the rest are mostly numbers.
        // The DWARF offsets are blanked: most of them change between
        // releases, and the debug entries around them align by what they say.
        for (const PeReference& r : FindReferences(images[k], std::span<const uint8_t>(at, images[k].size), false,
                                                   dwarf ? &*dwarf : nullptr)) {
          // Data RVAs stay: many are numbers, and they give tables of them
          // something to align by.
          if (r.kind == ReferenceKind::kDataRva32) continue;
          Clear(starts_[k] + r.location, ReferenceWidth(r.kind));
        }
      }
    } catch (...) {
      Restore();
      throw;
    }
    if (undo_) undo_->ShrinkToFit();
  }
  ~BlankedImages() { Restore(); }
  BlankedImages(const BlankedImages&) = delete;
  BlankedImages& operator=(const BlankedImages&) = delete;

  std::span<const uint8_t> bytes() const { return bytes_; }
  const std::vector<uint64_t>& starts() const { return starts_; }  // one per image, then the total size

 private:
  // Puts the buffer back as it was, from whatever state the constructor
  // reached: the images moved so far, the bytes cleared in them, the gaps.
  void Restore() noexcept {
    if (!owned_ || moved_ == 0) return;
    undo_->Restore();
    for (size_t k = moved_; k-- > 0;) {
      std::memmove(owned_->data() + images_[k].offset, bytes_.data() + starts_[k], images_[k].size);
    }
    const uint64_t total = starts_.back();
    size_t gap = 0;
    uint64_t end = 0;
    for (const PeImageInfo& image : images_) {
      if (end < total) {
        const uint64_t length = std::min(image.offset, total) - end;
        // memcpy must not see the null data of gaps that are all empty.
        if (length > 0) std::memcpy(owned_->data() + end, gaps_.data() + gap, length);
        gap += length;
      }
      end = image.offset + image.size;
    }
  }

  void Clear(uint64_t pos, uint32_t width) {
    if (undo_) {
      undo_->Clear(pos, width);
    } else {
      std::memset(bytes_.data() + pos, 0, width);
    }
  }

  std::vector<uint8_t>* owned_;
  const std::vector<PeImageInfo>& images_;
  std::vector<uint64_t> starts_;
  std::span<uint8_t> bytes_;
  std::vector<uint8_t> copy_;
  std::vector<uint8_t> gaps_;
  size_t moved_ = 0;  // images moved into the concatenation so far
  std::optional<UndoLog> undo_;  // of the concatenation, in place
};

// The image holding concatenation position `pos`.
size_t ImageAt(const std::vector<uint64_t>& starts, uint64_t pos) {
  return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
}

// The section of `image` holding image offset `offset`: its RVA there and the
// bytes left in it; or, outside every section, the bytes to the next one
// (`rva` empty).
struct SectionSpot {
  std::optional<uint32_t> rva;
  uint64_t left = 0;
};
SectionSpot SpotOf(const PeImageInfo& image, uint64_t offset) {
  SectionSpot spot;
  spot.left = image.size - offset;
  for (const PeSectionMap& s : image.sections) {
    if (offset >= s.offset && offset - s.offset < s.size) {
      spot.rva = static_cast<uint32_t>(s.rva + (offset - s.offset));
      spot.left = s.size - (offset - s.offset);
      return spot;
    }
  }
  for (const PeSectionMap& s : image.sections) {
    if (s.size > 0 && s.offset > offset) spot.left = std::min<uint64_t>(spot.left, s.offset - offset);
  }
  return spot;
}

int64_t Shift(const RvaInterval& i) { return int64_t{i.new_rva} - int64_t{i.old_rva}; }

// Sorts the intervals, drops what overlaps an earlier one, and joins
// neighbours that move by the same amount (what lies between them changed in
// place, so it moved by that amount too).
std::vector<RvaInterval> Normalise(std::vector<RvaInterval> in) {
  std::sort(in.begin(), in.end(), [](const RvaInterval& a, const RvaInterval& b) {
    return a.old_rva < b.old_rva || (a.old_rva == b.old_rva && a.length > b.length);
  });
  std::vector<RvaInterval> out;
  for (RvaInterval i : in) {
    if (!out.empty()) {
      RvaInterval& last = out.back();
      const uint64_t last_end = uint64_t{last.old_rva} + last.length;
      if (i.old_rva < last_end) {
        const uint64_t end = uint64_t{i.old_rva} + i.length;
        if (end <= last_end) continue;
        const auto cut = static_cast<uint32_t>(last_end - i.old_rva);
        i.old_rva += cut;
        i.new_rva += cut;
        i.length -= cut;
      }
      if (Shift(i) == Shift(last)) {
        last.length = static_cast<uint32_t>(uint64_t{i.old_rva} + i.length - last.old_rva);
        continue;
      }
    }
    out.push_back(i);
  }
  return out;
}

// The index of the interval of `map` holding `rva`, if one does.
std::optional<size_t> IntervalAt(const std::vector<RvaInterval>& map, uint32_t rva) {
  auto it = std::upper_bound(map.begin(), map.end(), rva,
                             [](uint32_t v, const RvaInterval& i) { return v < i.old_rva; });
  if (it == map.begin()) return std::nullopt;
  --it;
  if (rva - it->old_rva >= it->length) return std::nullopt;
  return static_cast<size_t>(it - map.begin());
}

// The new RVA of `rva` by the map, if it covers `rva`.
std::optional<uint32_t> MapRva(const std::vector<RvaInterval>& map, uint32_t rva) {
  const std::optional<size_t> k = IntervalAt(map, rva);
  if (!k) return std::nullopt;
  return map[*k].new_rva + (rva - map[*k].old_rva);
}

// The interval of `map` that places `base`, the start of a debug section or
// unit: the one holding it or, when none does, the first one after it in the
// same section (the first bytes of a unit, its length among them, mostly
// change, so the alignment often starts a little later).
std::optional<size_t> BaseIntervalAt(const std::vector<RvaInterval>& map, const PeImageInfo& info, uint32_t base) {
  if (std::optional<size_t> k = IntervalAt(map, base)) return k;
  auto it = std::upper_bound(map.begin(), map.end(), base,
                             [](uint32_t v, const RvaInterval& i) { return v < i.old_rva; });
  if (it == map.end() || it->new_rva < it->old_rva - base) return std::nullopt;
  for (const PeSectionMap& s : info.sections) {
    const uint64_t end = uint64_t{s.rva} + std::max(s.size, s.virtual_size);
    if (base >= s.rva && base < end) {
      if (it->old_rva >= end) return std::nullopt;
      return static_cast<size_t>(it - map.begin());
    }
  }
  return std::nullopt;
}

// Where `base` went by BaseIntervalAt's interval.
std::optional<uint32_t> MapBase(const std::vector<RvaInterval>& map, const PeImageInfo& info, uint32_t base) {
  const std::optional<size_t> k = BaseIntervalAt(map, info, base);
  if (!k) return std::nullopt;
  return static_cast<uint32_t>(int64_t{map[*k].new_rva} - int64_t{map[*k].old_rva} + base);
}

void Put(uint8_t* p, uint64_t v, uint32_t width) {
  for (uint32_t k = 0; k < width; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

uint64_t Get(const uint8_t* p, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t k = width; k-- > 0;) v = v << 8 | p[k];
  return v;
}

// The bit of ImageAdjustment::kinds between the kinds' that says the map
// reaches on (ReachedMap).
constexpr uint16_t kReachOn = 1u << 6;
// The bit of ImageAdjustment::kinds that says a table of target moves
// follows the intervals.
constexpr uint16_t kMoves = 1u << 10;
// The kinds found only where the image's bytes look like references, whose
// use is decided per image: data RVAs, and the data addresses (found only
// when an image rewrites them, since they displace data RVAs).
constexpr uint16_t kDataAddressKinds = KindBit(ReferenceKind::kDataAbs32) | KindBit(ReferenceKind::kDataAbs64);
// The DWARF offsets are found exactly, but only in the debug sections the map
// names, and whether they pay is decided per image as well.
constexpr uint16_t kDwarfKind = KindBit(ReferenceKind::kDwarfOffset);
constexpr uint16_t kGuessedKinds = KindBit(ReferenceKind::kDataRva32) | kDataAddressKinds | kDwarfKind;
// Every kind of reference, and those found exactly.
constexpr uint16_t kAllKinds = KindBit(ReferenceKind::kAbs32) | KindBit(ReferenceKind::kAbs64) |
                               KindBit(ReferenceKind::kRel32) | KindBit(ReferenceKind::kRva32) | kGuessedKinds;
constexpr uint16_t kExactKinds = kAllKinds & ~kGuessedKinds;

bool WithDataAddresses(const ImageAdjustment& a) { return (a.kinds & kDataAddressKinds) != 0; }

// The references of the image `a` adjusts, of the kinds whose presence
// changes what the others are (data addresses, DWARF offsets) as `a` says.
std::vector<PeReference> ReferencesOf(const PeImageInfo& info, std::span<const uint8_t> bytes,
                                      const ImageAdjustment& a) {
  return FindReferences(info, bytes, WithDataAddresses(a), (a.kinds & kDwarfKind) ? &a.dwarf : nullptr);
}

// The map the rewrite uses: the intervals, or with kReachOn each interval
// reaching on to the next one or to the end of the section that holds its
// last byte, whichever comes first (and as far as the new RVAs stay inside
// 32 bits). Code and data that changed between two intervals mostly moved
// with what lies before them, so its references are predicted by that shift
// rather than left as they were.
std::vector<RvaInterval> ReachedMap(const ImageAdjustment& a, const PeImageInfo& info) {
  if (!(a.kinds & kReachOn)) return a.intervals;
  std::vector<RvaInterval> out = a.intervals;
  for (size_t k = 0; k < out.size(); ++k) {
    RvaInterval& i = out[k];
    const uint64_t last = uint64_t{i.old_rva} + i.length - 1;
    uint64_t limit = k + 1 < out.size() ? uint64_t{out[k + 1].old_rva} : uint64_t{UINT32_MAX} + 1;
    for (const PeSectionMap& s : info.sections) {
      const uint64_t end = uint64_t{s.rva} + std::max(s.size, s.virtual_size);
      if (last >= s.rva && last < end) limit = std::min(limit, end);
    }
    limit = std::min(limit, uint64_t{i.old_rva} + (uint64_t{UINT32_MAX} + 1 - i.new_rva));
    if (limit > last + 1) i.length = static_cast<uint32_t>(std::min<uint64_t>(limit - i.old_rva, UINT32_MAX));
  }
  return out;
}

// With kReachOn, the intervals each cut to one byte where that reaches as
// far: an interval's reach is set by the next interval's start and by the
// section its last byte lies in, so one byte in the same section reads the
// same, and a column of ones packs far better than the lengths it replaces.
std::vector<RvaInterval> ShortestReaching(const ImageAdjustment& a, const PeImageInfo& info) {
  if (!(a.kinds & kReachOn)) return a.intervals;
  const std::vector<RvaInterval> reached = ReachedMap(a, info);
  ImageAdjustment shortest = a;
  for (RvaInterval& i : shortest.intervals) i.length = 1;
  const std::vector<RvaInterval> shortest_reached = ReachedMap(shortest, info);
  std::vector<RvaInterval> out = a.intervals;
  for (size_t k = 0; k < out.size(); ++k) {
    if (shortest_reached[k].length == reached[k].length) out[k].length = 1;
  }
  return out;
}

// Where the moves of `a` take the target `rva`, if one does.
std::optional<uint32_t> MovedTarget(const ImageAdjustment& a, uint32_t rva) {
  auto it = std::lower_bound(a.moves.begin(), a.moves.end(), rva,
                             [](const TargetMove& m, uint32_t v) { return m.old_rva < v; });
  if (it == a.moves.end() || it->old_rva != rva) return std::nullopt;
  return it->new_rva;
}

// The new RVA of the target of `r`: by its move, else by the map.
std::optional<uint32_t> MapTarget(const PeReference& r, const std::vector<RvaInterval>& map,
                                  const ImageAdjustment& a) {
  if (std::optional<uint32_t> moved = MovedTarget(a, r.target)) return moved;
  return MapRva(map, r.target);
}

// The value the new image would hold in the field of `r`, and where the field
// would be (an RVA of the new image, when the map covers it and `where` or the
// value needs it); nothing when the map does not cover the target (or, for a
// relative reference, the field) or the value does not fit. `bytes` are the
// old image's, whose field says where a DWARF offset counts from.
struct Prediction {
  uint64_t value = 0;
  std::optional<uint32_t> new_rva;
};
std::optional<Prediction> Predict(const PeReference& r, const PeImageInfo& info, std::span<const uint8_t> bytes,
                                  const std::vector<RvaInterval>& map,
                                  const ImageAdjustment& a, bool where) {
  const std::optional<uint32_t> target = MapTarget(r, map, a);
  if (!target) return std::nullopt;
  std::optional<uint32_t> new_at;
  if (where || r.kind == ReferenceKind::kRel32) {
    const std::optional<uint32_t> at = info.RvaOf(r.location);
    if (at) new_at = MapRva(map, *at);
  }
  Prediction p;
  p.new_rva = new_at;
  switch (r.kind) {
    case ReferenceKind::kAbs32:
    case ReferenceKind::kDataAbs32:
      if (a.new_image_base + *target > UINT32_MAX) return std::nullopt;
      p.value = a.new_image_base + *target;
      break;
    case ReferenceKind::kAbs64:
    case ReferenceKind::kDataAbs64:
      p.value = a.new_image_base + *target;
      break;
    case ReferenceKind::kRva32:
    case ReferenceKind::kDataRva32:
      p.value = *target;
      break;
    case ReferenceKind::kRel32:
      if (!new_at) return std::nullopt;
      p.value = static_cast<uint32_t>(uint64_t{*target} - (uint64_t{*new_at} + 4 + r.tail));
      break;
    case ReferenceKind::kDwarfOffset: {
      // The offset from where the section (or unit) it counts from went.
      const std::optional<uint32_t> base = MapBase(map, info, DwarfBase(r, bytes));
      if (!base || *base > *target) return std::nullopt;
      p.value = *target - *base;
      break;
    }
  }
  return p;
}

// The kinds of references to rewrite: those found exactly, and each guessed
// kind when rewriting it makes more fields of the old image agree with the
// new image than it spoils.
uint16_t UsefulKinds(const std::array<PredictionCounts, kReferenceKindCount>& counts) {
  uint16_t kinds = kExactKinds;
  for (ReferenceKind k : {ReferenceKind::kDataRva32, ReferenceKind::kDataAbs32, ReferenceKind::kDataAbs64,
                         ReferenceKind::kDwarfOffset}) {
    const PredictionCounts& c = counts[static_cast<size_t>(k)];
    if (c.exact > c.unchanged) kinds |= KindBit(k);
  }
  return kinds;
}

// How many more references of the kinds `kinds` rewrites agree with the new
// image rewritten than left as they are.
int64_t Gain(const std::array<PredictionCounts, kReferenceKindCount>& counts, uint16_t kinds) {
  int64_t gain = 0;
  for (size_t k = 1; k < kReferenceKindCount; ++k) {
    if (kinds & KindBit(static_cast<ReferenceKind>(k))) gain += static_cast<int64_t>(counts[k].exact) - static_cast<int64_t>(counts[k].unchanged);
  }
  return gain;
}

// The intervals of `a` that the rewrite uses: those that hold the target of
// a reference of a kind it rewrites, the field of a relative one, or an entry
// of the base relocation table. The others cost bytes of the map and change
// nothing, so the rewrite is the same without them.
std::vector<RvaInterval> UsedIntervals(const PeImageInfo& info, std::span<const uint8_t> bytes,
                                       const ImageAdjustment& a) {
  // What the rewrite reads is the reached map; when it reaches on, an
  // interval left out lets the one before it reach over its place, where
  // nothing is then read either.
  const std::vector<RvaInterval> map = ReachedMap(a, info);
  std::vector<bool> used(map.size(), false);
  auto mark = [&](uint32_t rva) {
    if (std::optional<size_t> k = IntervalAt(map, rva)) used[*k] = true;
  };
  for (const PeReference& r : ReferencesOf(info, bytes, a)) {
    if (!(a.kinds & KindBit(r.kind))) continue;
    // A moved target is placed without the intervals.
    if (!MovedTarget(a, r.target)) mark(r.target);
    if (r.kind == ReferenceKind::kDwarfOffset) {
      if (std::optional<size_t> k = BaseIntervalAt(map, info, DwarfBase(r, bytes))) used[*k] = true;
    }
    if (r.kind == ReferenceKind::kRel32) {
      if (std::optional<uint32_t> at = info.RvaOf(r.location)) mark(*at);
    }
  }
  if (std::optional<BaseRelocationTable> table = ReadBaseRelocations(info, bytes)) {
    for (const BaseRelocation& e : table->entries) mark(e.rva);
  }
  // When the map reaches on, an interval that moves as the kept one before
  // it, in the same section, adds nothing either: that one reaches over it.
  auto section_of = [&](const RvaInterval& i) {
    const uint64_t last = uint64_t{i.old_rva} + i.length - 1;
    for (size_t s = 0; s < info.sections.size(); ++s) {
      const PeSectionMap& m = info.sections[s];
      if (last >= m.rva && last < uint64_t{m.rva} + std::max(m.size, m.virtual_size)) return s;
    }
    return info.sections.size();
  };
  std::vector<RvaInterval> out;
  for (size_t k = 0; k < used.size(); ++k) {
    if (!used[k]) continue;
    const RvaInterval& i = a.intervals[k];
    if ((a.kinds & kReachOn) && !out.empty() && Shift(out.back()) == Shift(i) &&
        section_of(out.back()) == section_of(i) && section_of(i) < info.sections.size()) {
      continue;
    }
    out.push_back(i);
  }
  return out;
}

// The base relocation table the new image would have: the old entries at
// their mapped places, in blocks of 4 KiB pages, each block padded to a
// multiple of 4 bytes with an absolute entry, as linkers write it.
std::vector<uint8_t> PredictRelocations(const BaseRelocationTable& table, const std::vector<RvaInterval>& map) {
  std::vector<BaseRelocation> moved;
  moved.reserve(table.entries.size());
  for (const BaseRelocation& e : table.entries) {
    if (std::optional<uint32_t> rva = MapRva(map, e.rva)) moved.push_back({*rva, e.type});
  }
  std::stable_sort(moved.begin(), moved.end(),
                   [](const BaseRelocation& a, const BaseRelocation& b) { return a.rva < b.rva; });
  std::vector<uint8_t> out;
  for (size_t i = 0; i < moved.size();) {
    const uint32_t page = moved[i].rva & ~uint32_t{0xFFF};
    size_t j = i;
    while (j < moved.size() && (moved[j].rva & ~uint32_t{0xFFF}) == page) ++j;
    const size_t n = j - i;
    uint8_t head[8];
    Put(head, page, 4);
    Put(head + 4, 8 + 2 * (n + (n & 1)), 4);
    out.insert(out.end(), head, head + 8);
    for (; i < j; ++i) {
      const uint16_t entry = static_cast<uint16_t>(moved[i].type << 12 | (moved[i].rva & 0xFFF));
      out.push_back(static_cast<uint8_t>(entry));
      out.push_back(static_cast<uint8_t>(entry >> 8));
    }
    if (n & 1) out.insert(out.end(), 2, 0);
  }
  return out;
}

// Walks the references of the old image (of every kind the map may rewrite,
// whether it does or not) and calls `visit(r, p, actual)` for each: `p` the
// value the map predicts (nothing when it does not cover the reference) and
// `actual` what the new image holds at the mapped field (nothing when the
// field cannot be placed). The exception table's entries are sorted by
// function, so an entry goes where its function went, not where the map
// takes the table's bytes: its fields are compared with the new table's
// entry for the mapped function.
template <typename Visit>
void WalkPredictions(const PeImageInfo& old_info, std::span<const uint8_t> old_bytes, const PeImageInfo& new_info,
                     std::span<const uint8_t> new_bytes, const ImageAdjustment& a,
                     const std::vector<RvaInterval>& map, Visit visit) {
  const std::optional<ExceptionTable> old_table = ReadExceptionTable(old_info, old_bytes);
  std::unordered_map<uint32_t, uint32_t> new_entry_of;  // function RVA -> entry offset
  if (old_table) {
    if (std::optional<ExceptionTable> t = ReadExceptionTable(new_info, new_bytes)) {
      for (uint32_t k = 0; k < t->size; k += kExceptionEntrySize) {
        new_entry_of.emplace(static_cast<uint32_t>(Get(new_bytes.data() + t->offset + k, 4)), t->offset + k);
      }
    }
  }
  auto in_table = [&](uint32_t location) {
    return old_table && location >= old_table->offset && location - old_table->offset < old_table->size;
  };
  for (const PeReference& r : ReferencesOf(old_info, old_bytes, a)) {
    const uint32_t width = ReferenceWidth(r.kind);
    const bool entry_field = r.kind == ReferenceKind::kRva32 && in_table(r.location);
    const std::optional<Prediction> p = Predict(r, old_info, old_bytes, map, a, !entry_field);
    std::optional<uint32_t> at;
    if (p && entry_field) {
      const uint32_t field = (r.location - old_table->offset) % kExceptionEntrySize;
      const auto begin = static_cast<uint32_t>(Get(old_bytes.data() + r.location - field, 4));
      if (std::optional<uint32_t> mapped = MapRva(map, begin)) {
        if (auto it = new_entry_of.find(*mapped); it != new_entry_of.end()) at = it->second + field;
      }
    } else if (p && p->new_rva) {
      at = new_info.OffsetOf(*p->new_rva, width);
    }
    std::optional<uint64_t> actual;
    if (at) actual = Get(new_bytes.data() + *at, width);
    visit(r, p ? &*p : nullptr, actual);
  }
}

// The kinds a field of the new image may hold where the old image's
// reference went: a data address or RVA is the same field as the exact kind
// it is a guess of.
int KindClass(ReferenceKind kind) {
  switch (kind) {
    case ReferenceKind::kAbs32:
    case ReferenceKind::kDataAbs32:
      return 1;
    case ReferenceKind::kAbs64:
    case ReferenceKind::kDataAbs64:
      return 2;
    case ReferenceKind::kRel32:
      return 3;
    case ReferenceKind::kRva32:
    case ReferenceKind::kDataRva32:
      return 4;
    case ReferenceKind::kDwarfOffset:
      return 5;
  }
  return 0;
}

// A move costs the map a gap and a change of shift, about what this many
// references that disagree cost the delta (of 1 to 3 votes tried on the
// tuning pairs, 2 did best on each).
constexpr uint64_t kMoveVotes = 2;

// The target moves the references of the new image vote for. Each reference
// of the old image the rewrite takes (but the exception table's entries,
// which go where their function went) whose field the map places where the
// new image holds a reference of the same kind votes that its target went
// where that one points (a DWARF offset: the mapped base plus the offset the
// new image holds; `new_from`, the new file from the image on, names its
// debug sections). Per old target the most voted new target gets a move when
// its votes outnumber by kMoveVotes those that agree without a move.
// `fixed`: how many more references agree with the new image through the
// moves than without.
std::vector<TargetMove> VoteMoves(const PeImageInfo& old_info, std::span<const uint8_t> old_bytes,
                                  const PeImageInfo& new_info, std::span<const uint8_t> new_bytes,
                                  std::span<const uint8_t> new_from,
                                  const ImageAdjustment& a, uint64_t* fixed) {
  *fixed = 0;
  const std::vector<RvaInterval> map = ReachedMap(a, old_info);
  const std::optional<DwarfSections> new_dwarf =
      (a.kinds & kDwarfKind) ? NameDwarfSections(new_info, new_from) : std::nullopt;
  const std::vector<PeReference> new_refs =
      FindReferences(new_info, new_bytes, WithDataAddresses(a), new_dwarf ? &*new_dwarf : nullptr);
  const std::optional<ExceptionTable> table = ReadExceptionTable(old_info, old_bytes);
  // Per vote the old target, the new one, and whether the field agrees with
  // the new image without a move: through the map when it covers the
  // target, else as it is.
  struct Vote {
    uint32_t old_target;
    uint32_t new_target;
    bool agrees;
    auto operator<=>(const Vote&) const = default;
  };
  std::vector<Vote> votes;
  for (const PeReference& r : ReferencesOf(old_info, old_bytes, a)) {
    if (!(a.kinds & KindBit(r.kind)) || KindClass(r.kind) == 0) continue;
    if (table && r.location >= table->offset && r.location - table->offset < table->size) continue;
    const uint32_t width = ReferenceWidth(r.kind);
    const std::optional<uint32_t> at = old_info.RvaOf(r.location);
    const std::optional<uint32_t> new_at = at ? MapRva(map, *at) : std::nullopt;
    const std::optional<uint32_t> field = new_at ? new_info.OffsetOf(*new_at, width) : std::nullopt;
    if (!field) continue;
    auto it = std::lower_bound(new_refs.begin(), new_refs.end(), *field,
                               [](const PeReference& n, uint32_t v) { return n.location < v; });
    if (it == new_refs.end() || it->location != *field || KindClass(it->kind) != KindClass(r.kind)) continue;
    uint32_t implied = it->target;
    if (r.kind == ReferenceKind::kDwarfOffset) {
      const std::optional<uint32_t> base = MapBase(map, old_info, DwarfBase(r, old_bytes));
      if (!base) continue;
      implied = static_cast<uint32_t>(*base + Get(new_bytes.data() + *field, width));
    }
    const std::optional<uint32_t> predicted = MapRva(map, r.target);
    const bool agrees = predicted ? *predicted == implied
                                  : Get(old_bytes.data() + r.location, width) == Get(new_bytes.data() + *field, width);
    votes.push_back({r.target, implied, agrees});
  }
  std::sort(votes.begin(), votes.end());
  std::vector<TargetMove> moves;
  for (size_t i = 0; i < votes.size();) {
    const uint32_t old_target = votes[i].old_target;
    size_t end = i;
    uint64_t agreeing = 0;
    for (; end < votes.size() && votes[end].old_target == old_target; ++end) agreeing += votes[end].agrees;
    // The new target most voted for, and what moving there gains: its votes
    // less those that agree without the move.
    uint64_t best = 0;
    uint32_t winner = 0;
    while (i < end) {
      size_t j = i;
      while (j < end && votes[j].new_target == votes[i].new_target) ++j;
      if (j - i > best) {
        best = j - i;
        winner = votes[i].new_target;
      }
      i = j;
    }
    if (best >= agreeing + kMoveVotes && MapRva(map, old_target) != winner) {
      moves.push_back({old_target, winner});
      *fixed += best - agreeing;
    }
  }
  return moves;
}

// `a` with the moves its references vote for, and without the intervals
// that only moved targets used.
void AddMoves(const PeImageInfo& old_info, std::span<const uint8_t> old_bytes, const PeImageInfo& new_info,
              std::span<const uint8_t> new_bytes, std::span<const uint8_t> new_from, ImageAdjustment* a) {
  a->moves = VoteMoves(old_info, old_bytes, new_info, new_bytes, new_from, *a, &a->moved_references);
  if (a->moves.empty()) return;
  a->kinds |= kMoves;
  a->intervals = UsedIntervals(old_info, old_bytes, *a);
  a->intervals = ShortestReaching(*a, old_info);
}

}  // namespace

std::array<PredictionCounts, kReferenceKindCount> CountPredictions(const PeImageInfo& old_info,
                                                                  std::span<const uint8_t> old_bytes,
                                                                  const PeImageInfo& new_info,
                                                                  std::span<const uint8_t> new_bytes,
                                                                  const ImageAdjustment& a) {
  std::array<PredictionCounts, kReferenceKindCount> counts{};
  WalkPredictions(old_info, old_bytes, new_info, new_bytes, a, ReachedMap(a, old_info),
                  [&](const PeReference& r, const Prediction* p, std::optional<uint64_t> actual) {
                    PredictionCounts& c = counts[static_cast<size_t>(r.kind)];
                    ++c.found;
                    if (!actual) return;
                    ++c.covered;
                    c.exact += *actual == p->value;
                    c.unchanged += *actual == Get(old_bytes.data() + r.location, ReferenceWidth(r.kind));
                  });
  return counts;
}

std::optional<BaseAdjustment> PlanBaseAdjustment(std::span<const uint8_t> base, std::span<const uint8_t> target,
                                                 std::vector<uint8_t>* base_owned,
                                                 std::vector<uint8_t>* target_owned) {
  const std::vector<PeImageInfo> olds = FindPeImages(base);
  if (olds.empty()) return std::nullopt;
  const std::vector<PeImageInfo> news = FindPeImages(target);
  if (news.empty()) return std::nullopt;
  // The alignment of the blanked images; the inputs are whole again once it
  // is made.
  std::vector<Stretch> stretches;
  std::vector<uint64_t> old_starts, new_starts;
  {
    BlankedImages old_blanked(base, base_owned, olds);
    BlankedImages new_blanked(target, target_owned, news);
    stretches = ResemblingStretches(ComputeDelta(old_blanked.bytes(), new_blanked.bytes()));
    old_starts = old_blanked.starts();
    new_starts = new_blanked.starts();
  }
  // Cut every stretch where an image ends on either side, then where a
  // section ends, and collect the pieces per pair of images.
  std::map<std::pair<size_t, size_t>, std::pair<uint64_t, std::vector<RvaInterval>>> pairs;
  for (const Stretch& st : stretches) {
    uint64_t o = st.old_pos, n = st.new_pos, left = st.length;
    while (left > 0) {
      const size_t i = ImageAt(old_starts, o), j = ImageAt(new_starts, n);
      const SectionSpot so = SpotOf(olds[i], o - old_starts[i]), sn = SpotOf(news[j], n - new_starts[j]);
      const uint64_t step = std::min({left, so.left, sn.left});
      if (so.rva && sn.rva) {
        auto& pair = pairs[{i, j}];
        pair.first += step;
        pair.second.push_back({*so.rva, *sn.rva, static_cast<uint32_t>(step)});
      }
      o += step;
      n += step;
      left -= step;
    }
  }
  // Each old image goes with the new image most of its bytes went to.
  std::vector<std::pair<uint64_t, size_t>> best(olds.size(), {0, 0});
  for (const auto& [key, value] : pairs) {
    if (value.first > best[key.first].first) best[key.first] = {value.first, key.second};
  }
  BaseAdjustment plan;
  for (size_t i = 0; i < olds.size(); ++i) {
    if (best[i].first < kMinPairBytes) continue;
    const PeImageInfo& twin = news[best[i].second];
    ImageAdjustment a;
    a.offset = olds[i].offset;
    a.size = olds[i].size;
    a.new_image_base = twin.image_base;
    a.new_offset = twin.offset;
    a.aligned_bytes = best[i].first;
    a.intervals = Normalise(std::move(pairs[{i, best[i].second}].second));
    a.aligned_intervals = a.intervals;
    const std::span<const uint8_t> old_bytes = base.subspan(olds[i].offset, olds[i].size);
    const std::span<const uint8_t> new_bytes = target.subspan(twin.offset, twin.size);
    // The data addresses and DWARF offsets (when the image names debug
    // sections) are counted first; without those that do not pay, the data
    // RVAs and addresses they displaced are counted again.
    constexpr uint16_t kDisplacing = kDataAddressKinds | kDwarfKind;
    if (std::optional<DwarfSections> dwarf = NameDwarfSections(olds[i], base.subspan(olds[i].offset))) {
      a.dwarf = *dwarf;
      a.kinds = kAllKinds;
    } else {
      a.kinds = kAllKinds & ~kDwarfKind;
    }
    const uint16_t counted = a.kinds;
    a.kinds = UsefulKinds(CountPredictions(olds[i], old_bytes, twin, new_bytes, a));
    if ((a.kinds & kDisplacing) != (counted & kDisplacing)) {
      a.kinds = UsefulKinds(CountPredictions(olds[i], old_bytes, twin, new_bytes, a)) & (a.kinds | ~kDisplacing);
    }
    // The map reaches on when that makes more references agree than it keeps
    // intervals more: an interval costs the patch about as much as a
    // reference that disagrees.
    ImageAdjustment reaching = a;
    reaching.kinds |= kReachOn;
    const auto reached = CountPredictions(olds[i], old_bytes, twin, new_bytes, reaching);
    reaching.kinds = (UsefulKinds(reached) & (a.kinds | ~kDisplacing)) | kReachOn;
    reaching.intervals = UsedIntervals(olds[i], old_bytes, reaching);
    const int64_t plain_gain = Gain(CountPredictions(olds[i], old_bytes, twin, new_bytes, a), a.kinds);
    a.intervals = UsedIntervals(olds[i], old_bytes, a);
    const int64_t more_intervals =
        static_cast<int64_t>(reaching.intervals.size()) - static_cast<int64_t>(a.intervals.size());
    if (Gain(reached, reaching.kinds) - plain_gain > more_intervals) a = std::move(reaching);
    a.intervals = ShortestReaching(a, olds[i]);
    plan.images.push_back(std::move(a));
  }
  if (plan.images.empty()) return std::nullopt;
  return plan;
}

std::optional<BaseAdjustment> PruneBaseAdjustment(const BaseAdjustment& plan, std::span<const uint8_t> base,
                                                  std::span<const uint8_t> target) {
  // In halves of a reference: a reference the rewrite makes agree with the
  // new image counts 2 (-2 for one it spoils), a relocation entry 1 (left
  // out, the rest of its block moves by an entry, which the delta mostly
  // absorbs). An interval takes about 5 bytes of the map, and they pack
  // poorly: it is kept when it makes at least two references agree (of the
  // thresholds 1 to 4 references tried on the tuning pairs, two did best or
  // within 0.5 % of the best on each).
  constexpr int64_t kIntervalCost = 4;
  BaseAdjustment pruned;
  bool dropped = false;
  for (const ImageAdjustment& a : plan.images) {
    const std::span<const uint8_t> old_bytes = base.subspan(a.offset, a.size);
    const std::optional<PeImageInfo> old_info = ReadPeImageInfo(old_bytes);
    const std::optional<PeImageInfo> new_info =
        a.new_offset < target.size() ? ReadPeImageInfo(target.subspan(a.new_offset)) : std::nullopt;
    if (!old_info || !new_info) {
      pruned.images.push_back(a);
      continue;
    }
    const std::span<const uint8_t> new_bytes = target.subspan(a.new_offset, new_info->size);
    const std::vector<RvaInterval> map = ReachedMap(a, *old_info);
    std::vector<int64_t> gain(map.size(), 0);
    WalkPredictions(*old_info, old_bytes, *new_info, new_bytes, a, map,
                    [&](const PeReference& r, const Prediction* p, std::optional<uint64_t> actual) {
                      if (!(a.kinds & KindBit(r.kind)) || !actual) return;
                      const uint64_t old_value = Get(old_bytes.data() + r.location, ReferenceWidth(r.kind));
                      const int64_t score = 2 * (int64_t{*actual == p->value} - int64_t{*actual == old_value});
                      // A moved target needs no interval.
                      const bool moved = MovedTarget(a, r.target).has_value();
                      const size_t none = map.size();
                      const size_t to = moved ? none : IntervalAt(map, r.target).value_or(none);
                      if (to != none) gain[to] += score;
                      if (r.kind == ReferenceKind::kDwarfOffset) {
                        const size_t from = BaseIntervalAt(map, *old_info, DwarfBase(r, old_bytes)).value_or(none);
                        if (from != none && from != to) gain[from] += score;
                        return;
                      }
                      if (r.kind != ReferenceKind::kRel32) return;
                      if (std::optional<uint32_t> at = old_info->RvaOf(r.location)) {
                        const size_t from = IntervalAt(map, *at).value_or(none);
                        if (from != none && from != to) gain[from] += score;
                      }
                    });
    if (std::optional<BaseRelocationTable> table = ReadBaseRelocations(*old_info, old_bytes)) {
      for (const BaseRelocation& e : table->entries) {
        if (std::optional<size_t> k = IntervalAt(map, e.rva)) ++gain[*k];
      }
    }
    ImageAdjustment kept = a;
    kept.intervals.clear();
    for (size_t k = 0; k < a.intervals.size(); ++k) {
      if (gain[k] >= kIntervalCost) kept.intervals.push_back(a.intervals[k]);
    }
    if (kept.intervals.size() == a.intervals.size()) {
      pruned.images.push_back(a);
      continue;
    }
    dropped = true;
    // Intervals that now move as the kept one before them add nothing either.
    kept.intervals = UsedIntervals(*old_info, old_bytes, kept);
    kept.intervals = ShortestReaching(kept, *old_info);
    if (kept.intervals.empty()) continue;
    // With moves, the targets the cut map places wrongly are voted on again.
    if (!kept.moves.empty()) {
      kept.moves.clear();
      kept.kinds &= ~kMoves;
      AddMoves(*old_info, old_bytes, *new_info, new_bytes, target.subspan(a.new_offset), &kept);
    }
    pruned.images.push_back(std::move(kept));
  }
  if (!dropped || pruned.images.empty()) return std::nullopt;
  return pruned;
}

std::optional<BaseAdjustment> MoveTargets(const BaseAdjustment& plan, std::span<const uint8_t> base,
                                          std::span<const uint8_t> target) {
  BaseAdjustment moved = plan;
  bool any = false;
  for (ImageAdjustment& a : moved.images) {
    const std::span<const uint8_t> old_bytes = base.subspan(a.offset, a.size);
    const std::optional<PeImageInfo> old_info = ReadPeImageInfo(old_bytes);
    const std::optional<PeImageInfo> new_info =
        a.new_offset < target.size() ? ReadPeImageInfo(target.subspan(a.new_offset)) : std::nullopt;
    if (!old_info || !new_info) continue;
    AddMoves(*old_info, old_bytes, *new_info, target.subspan(a.new_offset, new_info->size),
             target.subspan(a.new_offset), &a);
    any = any || !a.moves.empty();
  }
  if (!any) return std::nullopt;
  return moved;
}

bool AdjustBase(const BaseAdjustment& adjustment, std::span<uint8_t> base, std::string* error, UndoLog* undo) {
  // Every image is checked before the first is changed.
  std::vector<PeImageInfo> infos;
  for (const ImageAdjustment& a : adjustment.images) {
    std::optional<PeImageInfo> info;
    if (a.offset <= base.size() && a.size <= base.size() - a.offset) {
      info = ReadPeImageInfo(std::span<const uint8_t>(base).subspan(a.offset, a.size));
    }
    if (!info || info->size != a.size) {
      *error = "it names an executable at offset " + std::to_string(a.offset) + " that the old file does not hold";
      return false;
    }
    infos.push_back(std::move(*info));
  }
  for (size_t k = 0; k < infos.size(); ++k) {
    const ImageAdjustment& a = adjustment.images[k];
    std::span<uint8_t> image = base.subspan(a.offset, a.size);
    const std::vector<PeReference> refs = ReferencesOf(infos[k], image, a);
    const std::optional<BaseRelocationTable> relocations = ReadBaseRelocations(infos[k], image);
    const std::vector<RvaInterval> map = ReachedMap(a, infos[k]);
    for (const PeReference& r : refs) {
      if (!(a.kinds & KindBit(r.kind))) continue;
      // Each field is read (for a DWARF offset's base) before it is rewritten.
      if (std::optional<Prediction> p = Predict(r, infos[k], image, map, a, false)) {
        if (undo) {
          uint8_t field[8];
          Put(field, p->value, ReferenceWidth(r.kind));
          undo->Write(a.offset + r.location, std::span<const uint8_t>(field, ReferenceWidth(r.kind)));
        } else {
          Put(image.data() + r.location, p->value, ReferenceWidth(r.kind));
        }
      }
    }
    // The new image's relocation table, as far as it fits the old one's place.
    if (relocations) {
      const std::vector<uint8_t> predicted = PredictRelocations(*relocations, map);
      // memcpy must not see the null data of an empty prediction.
      if (const size_t n = std::min<size_t>(predicted.size(), relocations->size); n > 0) {
        if (undo) {
          undo->Write(a.offset + relocations->offset, std::span<const uint8_t>(predicted).first(n));
        } else {
          std::memcpy(image.data() + relocations->offset, predicted.data(), n);
        }
      }
    }
  }
  return true;
}

void WriteBaseAdjustment(const BaseAdjustment& adjustment, std::vector<uint8_t>* out) {
  PutVarint(*out, adjustment.images.size());
  for (const ImageAdjustment& a : adjustment.images) {
    PutVarint(*out, a.offset);
    PutVarint(*out, a.size);
    PutVarint(*out, a.new_image_base);
    PutVarint(*out, a.moves.empty() ? a.kinds & ~kMoves : a.kinds | kMoves);
    PutVarint(*out, a.intervals.size());
    uint64_t end = 0;
    int64_t shift = 0;
    for (const RvaInterval& i : a.intervals) {
      PutVarint(*out, i.old_rva - end);
      PutVarint(*out, i.length);
      PutVarint(*out, ZigZag(Shift(i) - shift));
      end = uint64_t{i.old_rva} + i.length;
      shift = Shift(i);
    }
    if (!a.moves.empty()) {
      PutVarint(*out, a.moves.size());
      uint32_t last = 0;
      shift = 0;
      for (const TargetMove& m : a.moves) {
        const int64_t move_shift = int64_t{m.new_rva} - int64_t{m.old_rva};
        PutVarint(*out, m.old_rva - last);
        PutVarint(*out, ZigZag(move_shift - shift));
        last = m.old_rva;
        shift = move_shift;
      }
    }
    if (a.kinds & kDwarfKind) {
      size_t named = 0;
      for (uint8_t index : a.dwarf.index) named += index != kNoSection;
      PutVarint(*out, named);
      for (size_t k = 0; k < kDwarfSectionCount; ++k) {
        if (a.dwarf.index[k] == kNoSection) continue;
        PutVarint(*out, k);
        PutVarint(*out, a.dwarf.index[k]);
      }
    }
  }
}

bool ReadBaseAdjustment(std::span<const uint8_t> bytes, uint64_t base_size, BaseAdjustment* adjustment,
                        std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = "its executable map " + what;
    return false;
  };
  size_t pos = 0;
  uint64_t count = 0;
  if (!GetVarint(bytes, &pos, &count)) return fail("is truncated");
  // An image takes at least five bytes, an interval three.
  if (count == 0) return fail("names no executable");
  if (count > (bytes.size() - pos) / 5) return fail("is truncated");
  adjustment->images.clear();
  uint64_t image_end = 0;
  for (uint64_t k = 0; k < count; ++k) {
    ImageAdjustment a;
    uint64_t intervals = 0, kinds = 0;
    if (!GetVarint(bytes, &pos, &a.offset) || !GetVarint(bytes, &pos, &a.size) ||
        !GetVarint(bytes, &pos, &a.new_image_base) || !GetVarint(bytes, &pos, &kinds) ||
        !GetVarint(bytes, &pos, &intervals)) {
      return fail("is truncated");
    }
    if ((kinds & ~uint64_t{kAllKinds | kReachOn | kMoves}) != 0) return fail("names an unknown kind of reference");
    a.kinds = static_cast<uint16_t>(kinds);
    if (a.offset < image_end || a.size == 0 || a.offset > base_size || a.size > base_size - a.offset) {
      return fail("names executables outside the old file or overlapping");
    }
    if (intervals > (bytes.size() - pos) / 3) return fail("is truncated");
    image_end = a.offset + a.size;
    uint64_t end = 0;
    int64_t shift = 0;
    a.intervals.reserve(intervals);
    for (uint64_t n = 0; n < intervals; ++n) {
      uint64_t gap = 0, length = 0, change = 0;
      if (!GetVarint(bytes, &pos, &gap) || !GetVarint(bytes, &pos, &length) || !GetVarint(bytes, &pos, &change)) {
        return fail("is truncated");
      }
      if (length == 0) return fail("names an empty interval");
      // Every accepted interval keeps the shift within 32 bits either way.
      const int64_t delta = UnZigZag(change);
      if (gap > UINT32_MAX || end + gap > UINT32_MAX || length > UINT32_MAX ||
          length > uint64_t{UINT32_MAX} + 1 - (end + gap) ||
          delta > (int64_t{1} << 33) || delta < -(int64_t{1} << 33)) {
        return fail("names addresses outside 32 bits");
      }
      const uint64_t old_rva = end + gap;
      shift += delta;
      const int64_t new_rva = static_cast<int64_t>(old_rva) + shift;
      if (new_rva < 0 || static_cast<uint64_t>(new_rva) + length > uint64_t{UINT32_MAX} + 1) {
        return fail("names addresses outside 32 bits");
      }
      a.intervals.push_back({static_cast<uint32_t>(old_rva), static_cast<uint32_t>(new_rva),
                             static_cast<uint32_t>(length)});
      end = old_rva + length;
    }
    if (a.kinds & kMoves) {
      // The moves, each at least two bytes: old RVAs rising, every RVA
      // inside 32 bits.
      uint64_t moves = 0;
      if (!GetVarint(bytes, &pos, &moves)) return fail("is truncated");
      if (moves == 0) return fail("names an empty table of target moves");
      if (moves > (bytes.size() - pos) / 2) return fail("is truncated");
      a.moves.reserve(moves);
      uint64_t last = 0;
      int64_t move_shift = 0;
      for (uint64_t n = 0; n < moves; ++n) {
        uint64_t gap = 0, change = 0;
        if (!GetVarint(bytes, &pos, &gap) || !GetVarint(bytes, &pos, &change)) return fail("is truncated");
        if (n > 0 && gap == 0) return fail("names target moves out of order");
        const int64_t delta = UnZigZag(change);
        if (gap > UINT32_MAX || last + gap > UINT32_MAX || delta > (int64_t{1} << 33) ||
            delta < -(int64_t{1} << 33)) {
          return fail("names target moves outside 32 bits");
        }
        last += gap;
        move_shift += delta;
        const int64_t new_rva = static_cast<int64_t>(last) + move_shift;
        if (new_rva < 0 || new_rva > int64_t{UINT32_MAX}) return fail("names target moves outside 32 bits");
        a.moves.push_back({static_cast<uint32_t>(last), static_cast<uint32_t>(new_rva)});
      }
    }
    if (a.kinds & kDwarfKind) {
      // The debug sections: what each holds, in increasing order, and its
      // index in the section table.
      uint64_t named = 0;
      if (!GetVarint(bytes, &pos, &named)) return fail("is truncated");
      if (named == 0 || named > kDwarfSectionCount) return fail("names debug sections wrongly");
      uint64_t next = 0;
      for (uint64_t n = 0; n < named; ++n) {
        uint64_t what = 0, index = 0;
        if (!GetVarint(bytes, &pos, &what) || !GetVarint(bytes, &pos, &index)) return fail("is truncated");
        if (what < next || what >= kDwarfSectionCount || index >= kNoSection) {
          return fail("names debug sections wrongly");
        }
        a.dwarf.index[what] = static_cast<uint8_t>(index);
        next = what + 1;
      }
    }
    adjustment->images.push_back(std::move(a));
  }
  if (pos != bytes.size()) return fail("has bytes after its last executable");
  return true;
}

}  // namespace differ
