// Patches for Windows programs and libraries. Between two releases most bytes
// of a program change only because code moved: every call, jump and pointer
// into moved code changes its operand. The transform makes the delta's base
// predict those operands:
//
//   gen:   the images of the base (the old file) and of the new file are
//          found and their references listed (pe_references.h); the two
//          sets of images, with every reference field blanked, are aligned
//          by the delta engine, so code that moved lines up with its twin
//          whatever its operands say; each old image is paired with the new
//          image most of its aligned bytes went to (the same program at the
//          other release, wherever it lies); the aligned stretches become a
//          map from old to new addresses (RVAs) of the pair.
//   both:  every reference of an old image whose field and target the map
//          covers is rewritten in the base to the value the new image would
//          hold: the mapped target, relative to the mapped field for
//          relative references, plus the new image base for absolute ones.
//          The delta then goes from that adjusted base to the new file.
//
// Apply finds the same references in the same old images (they are read from
// the old file itself), so only the map travels in the patch. The rewrite
// only changes the base the delta copies from; whatever the map predicts
// wrongly is carried as plain differences, so every input round-trips byte
// for byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/differ/dwarf_references.h"
#include "tools/differ/pe_references.h"
#include "tools/differ/undo_log.h"

namespace differ {

// `length` bytes of the old image at `old_rva` are at `new_rva` in the new one.
struct RvaInterval {
  uint32_t old_rva = 0;
  uint32_t new_rva = 0;
  uint32_t length = 0;
};

// References to `old_rva` point to `new_rva` in the new image, whatever the
// intervals say: a target whose function changed lies in no interval, or in
// one that places it with the shift of what lies around it.
struct TargetMove {
  uint32_t old_rva = 0;
  uint32_t new_rva = 0;
};

struct ImageAdjustment {
  uint64_t offset = 0;  // of the old image in the base
  uint64_t size = 0;    // of the old image (PeImageInfo::size)
  uint64_t new_image_base = 0;
  // The kinds of references rewritten: KindBit(kind) each, bit 6, the map
  // reaches on (pe_transform.cc), and bit 10, the map holds target moves. Gen sets a kind's bit when rewriting
  // its references makes more of them agree with the new image than leaving
  // them does.
  uint16_t kinds = 0;
  std::vector<RvaInterval> intervals;  // by old_rva, none overlapping
  // With bit 10: targets placed by a move rather than by the intervals, by
  // old_rva, one per old RVA.
  // Gen votes them from the new image's references (pe_transform.cc).
  std::vector<TargetMove> moves;
  // With the DWARF offsets' bit: the image's debug sections, whose names lie
  // outside the image (dwarf_references.h), so the map names them.
  DwarfSections dwarf;
  // Gen only, not in the patch: where the twin lies in the target, how many
  // of this image's aligned bytes went to it, and every interval of the
  // alignment (the map keeps only those the rewrite uses, which place every
  // target and relative field as these do, but not the fields of the other
  // kinds, which the report looks up in the new image).
  uint64_t new_offset = 0;
  uint64_t aligned_bytes = 0;
  std::vector<RvaInterval> aligned_intervals;
  // Gen only: how many more references the moves make agree with the new
  // image than agreed without them.
  uint64_t moved_references = 0;
};

// The bit of ImageAdjustment::kinds for `kind`: bit k for kinds 1 to 5; the
// data addresses and DWARF offsets, added after bit 6 was given to the
// reaching map, bits 7 to 9.
constexpr uint16_t KindBit(ReferenceKind kind) {
  const auto k = static_cast<unsigned>(kind);
  return static_cast<uint16_t>(1u << (k <= 5 ? k : k + 1));
}

struct BaseAdjustment {
  std::vector<ImageAdjustment> images;  // by offset, none overlapping
};

// The adjustment of `base` towards `target`, or nothing when no old image
// has a twin in the target. The images, with their references blanked, are
// aligned in copies; or in place, in `base_owned` and `target_owned` where
// not null (the buffers holding `base` and `target`), which hold the bytes
// they held again when this returns or throws, and meanwhile must be read by
// nothing else. Memory: the copies, or in place about a fifth of one (the
// bytes the blanking clears, a bit per byte saying where, the bytes between
// images), and the delta engine's memory for the images.
std::optional<BaseAdjustment> PlanBaseAdjustment(std::span<const uint8_t> base, std::span<const uint8_t> target,
                                                 std::vector<uint8_t>* base_owned = nullptr,
                                                 std::vector<uint8_t>* target_owned = nullptr);

// The plan with each image's map cut to the intervals that earn their place:
// an interval is left out when the references whose rewrite needs it (their
// target, or the field of a relative one, lies in it) and the relocation
// entries it places gain less than the interval costs the map; an image left
// with no interval is left out. Leaving an interval out can spoil a little
// (its place is then read through the interval before it, when the map
// reaches on), so this is a candidate of its own, kept when its patch is the
// smaller. An image with target moves has them voted again on its cut map.
// Nothing when it leaves nothing out or no image keeps an interval.
std::optional<BaseAdjustment> PruneBaseAdjustment(const BaseAdjustment& plan, std::span<const uint8_t> base,
                                                  std::span<const uint8_t> target);

// The plan with target moves: per image, the targets its map places wrongly
// that the new image's references vote, by at least two references more than
// agree without a move, to have gone elsewhere, and without the intervals
// only those targets used. A candidate of its own too (the moves cost the map
// bytes), and pruned as any plan (its moves are then voted again on the cut
// map). Nothing when no image gets a move.
std::optional<BaseAdjustment> MoveTargets(const BaseAdjustment& plan, std::span<const uint8_t> base,
                                          std::span<const uint8_t> target);

// How the map of one image does on its references, per kind (indexed by
// ReferenceKind): how many the old image holds, how many of them the map
// covers (target, and field where it counts), how many of those it predicts
// as the new image holds them at the mapped field, and how many the new image
// holds there unchanged (what the delta gets without the rewrite). A field of
// the exception table is compared with the same field of the new table's
// entry for the mapped function, wherever that entry lies.
struct PredictionCounts {
  uint64_t found = 0;
  uint64_t covered = 0;
  uint64_t exact = 0;
  uint64_t unchanged = 0;
};
std::array<PredictionCounts, kReferenceKindCount> CountPredictions(const PeImageInfo& old_info,
                                                                  std::span<const uint8_t> old_bytes,
                                                                  const PeImageInfo& new_info,
                                                                  std::span<const uint8_t> new_bytes,
                                                                  const ImageAdjustment& adjustment);

// Rewrites the references of the adjustment's images in `base`, through
// `undo` where given (a log of `base` itself), so that they can be undone.
// False, with the reason in `error` and `base` unchanged, when an image is
// not where the adjustment says (not an image of that size at that offset).
bool AdjustBase(const BaseAdjustment& adjustment, std::span<uint8_t> base, std::string* error,
                UndoLog* undo = nullptr);

// The adjustment's bytes in the patch (PATCH_FORMAT.md).
void WriteBaseAdjustment(const BaseAdjustment& adjustment, std::vector<uint8_t>* out);

// Reads an adjustment and checks it before anything is built from it: at
// least one image, images in order inside `base_size` bytes without
// overlapping, known reference kinds, intervals in order inside the 32-bit address space without
// overlapping, target moves in order of old RVA, one per RVA, inside 32 bits on both sides, nothing
// after the last image.
bool ReadBaseAdjustment(std::span<const uint8_t> bytes, uint64_t base_size, BaseAdjustment* adjustment,
                        std::string* error);

}  // namespace differ
