/*
 * Explains a finished patch in two stages. ExplainPatch takes both files, the adjustment plan and
 * the patch bytes, and gathers facts into a PatchReport; FormatPatchReport turns such a report
 * into text without touching the files again. The two share index conventions: section names and
 * residuals are stored by new image, predictions by pair of the plan. The residual comes from
 * replaying the delta's length and gap streams, which gives positions in the new file, and sorting
 * those positions into the sections that hold them. The sizes, candidates and installer details in
 * the text are not set by ExplainPatch, so its caller supplies them.
 */
#include "tools/differ/gen_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "platform/pe_image.h"
#include "tools/differ/delta.h"
#include "tools/differ/patch_format.h"

namespace differ {
namespace {

// Adds the residual of the delta's streams to the section of the new image
// (or the rest of the image, or the part outside images) each byte of it
// lies in.
class ResidualCounter {
 public:
  // Lays out one list per image, with a slot for each section and a last one for the rest of that
  // image, then a final list with a single slot for bytes outside images. Add and
  // FormatPatchReport both rely on "last means rest".
  ResidualCounter(const std::vector<PeImageInfo>& images, std::vector<std::vector<Residual>>* out)
      : images_(images), out_(out) {
    out_->clear();
    for (const PeImageInfo& image : images) out_->emplace_back(image.sections.size() + 1);
    out_->emplace_back(1);
  }

  // `count` bytes from `pos` on, each counted in `field` of its place.
  void Add(uint64_t pos, uint64_t count, uint64_t Residual::*field) {
    // Each turn takes the longest run that stays in one place. With an image at 1000 of 500 bytes
    // and one section at 100 of 200 bytes, 300 bytes from 1050 split into 50 for the rest, 200 for
    // the section and 50 for the rest. The step is at least 1, so the loop ends.
    while (count > 0) {
      // The first image that ends after pos.
      auto it = std::upper_bound(images_.begin(), images_.end(), pos,
                                 [](uint64_t v, const PeImageInfo& i) { return v < i.offset + i.size; });
      uint64_t step = count;
      Residual* slot = &out_->back()[0];
      // Before an image the run stops at its start; past the last image nothing cuts it short.
      if (it != images_.end() && pos < it->offset) step = std::min(count, it->offset - pos);
      if (it != images_.end() && pos >= it->offset) {
        const auto n = static_cast<size_t>(it - images_.begin());
        const uint64_t at = pos - it->offset;
        step = std::min(count, it->size - at);
        slot = &(*out_)[n].back();
        // No order of the sections is assumed: until one holds the position, each that starts
        // later shortens the step, so bytes counted as the rest cannot run into a section.
        for (size_t s = 0; s < it->sections.size(); ++s) {
          const PeSectionMap& m = it->sections[s];
          if (at >= m.offset && at - m.offset < m.size) {
            slot = &(*out_)[n][s];
            step = std::min<uint64_t>(step, m.offset + m.size - at);
            break;
          }
          if (m.size > 0 && m.offset > at) step = std::min<uint64_t>(step, m.offset - at);
        }
      }
      slot->*field += step;
      pos += step;
      count -= step;
    }
  }

 private:
  // Held by reference and searched by where each image ends, so the images must be sorted by
  // offset, not overlap, and outlive the counter.
  const std::vector<PeImageInfo>& images_;
  std::vector<std::vector<Residual>>* out_;
};

// Replays the delta's control streams without rebuilding the file. A turn needs a diff length, an
// extra length and a seek, and stops when one runs out; the seek's value goes unused, as only
// places in the new file are counted.
void CountResidual(const DeltaStreams& s, const std::vector<PeImageInfo>& images,
                   std::vector<std::vector<Residual>>* out) {
  ResidualCounter counter(images, out);
  // The non-zero differences are spread over the resembling stretches in
  // order; the gaps say how many zeros come before each.
  uint64_t gap = 0;
  size_t gap_pos = 0;
  bool have_gap = GetVarint(s.diff_gaps, &gap_pos, &gap);
  uint64_t new_pos = 0, diff_len = 0, extra_len = 0, seek = 0;
  size_t d = 0, e = 0, k = 0;
  while (GetVarint(s.diff_lengths, &d, &diff_len) && GetVarint(s.extra_lengths, &e, &extra_len) &&
         GetVarint(s.seeks, &k, &seek)) {
    uint64_t left = diff_len, at = new_pos;
    while (have_gap && gap < left) {
      // A non-zero difference at at + gap; the next gap follows it.
      counter.Add(at + gap, 1, &Residual::differences);
      left -= gap + 1;
      at += gap + 1;
      have_gap = GetVarint(s.diff_gaps, &gap_pos, &gap);
    }
    // The zeros left over carry into the next stretch. With diff lengths 8 and 4 and gaps 5 and 3,
    // the first difference is at 5 of the first stretch; 2 bytes remain there, so the gap of 3
    // drops to 1 and the second falls at 1 of the next stretch. The loop above ends with gap at
    // least left, so this cannot wrap.
    if (have_gap) gap -= left;
    counter.Add(new_pos + diff_len, extra_len, &Residual::new_bytes);
    new_pos += diff_len + extra_len;
  }
}

const char* KindName(size_t kind) {
  switch (static_cast<ReferenceKind>(kind)) {
    case ReferenceKind::kAbs32: return "abs32";
    case ReferenceKind::kAbs64: return "abs64";
    case ReferenceKind::kRel32: return "rel32";
    case ReferenceKind::kRva32: return "rva";
    case ReferenceKind::kDataRva32: return "data-rva";
    case ReferenceKind::kDataAbs32: return "data-abs32";
    case ReferenceKind::kDataAbs64: return "data-abs64";
    case ReferenceKind::kDwarfOffset: return "dwarf";
  }
  return "?";
}

// Text beyond 511 characters is cut, but the newline is added afterwards, so even a cut line ends
// properly.
std::string Line(const char* format, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return std::string(buffer) + "\n";
}

std::string ImageLine(const char* side, size_t index, const PeImageInfo& image) {
  return Line("%s image %zu: at %" PRIu64 ", %" PRIu64 " bytes, %s, %zu sections, image base 0x%" PRIx64, side,
              index, image.offset, image.size, image.x64 ? "x64" : "x86", image.sections.size(), image.image_base);
}

}  // namespace

// Fills the parts of the report that can be worked out from the files, the plan and the patch.
// `plan` may be empty, which leaves the predictions empty too.
void ExplainPatch(std::span<const uint8_t> base, std::span<const uint8_t> target,
                  const std::optional<BaseAdjustment>& plan, std::span<const uint8_t> patch, PatchReport* report) {
  report->old_images = FindPeImages(base);
  report->new_images = FindPeImages(target);
  report->section_names.clear();
  for (const PeImageInfo& image : report->new_images) {
    std::vector<std::string>& names = report->section_names.emplace_back();
    if (std::optional<platform::PeImage> pe = platform::PeImage::Parse(target.subspan(image.offset, image.size))) {
      for (const platform::PeSection& s : pe->sections()) names.push_back(s.name);
    }
    // An image that does not parse gets empty names, so a name can be looked up for every section
    // index.
    names.resize(image.sections.size());
  }
  report->plan = plan;
  report->predictions.clear();
  if (plan) {
    for (const ImageAdjustment& a : plan->images) {
      auto old_it = std::find_if(report->old_images.begin(), report->old_images.end(),
                                 [&](const PeImageInfo& i) { return i.offset == a.offset; });
      auto new_it = std::find_if(report->new_images.begin(), report->new_images.end(),
                                 [&](const PeImageInfo& i) { return i.offset == a.new_offset; });
      if (old_it == report->old_images.end() || new_it == report->new_images.end()) {
        // An empty entry keeps predictions in step with the plan's images; FormatPatchReport uses
        // one index for both.
        report->predictions.push_back({});
        continue;
      }
      // With every aligned interval, so that a field the map does not need
      // to place is still found where it went.
      ImageAdjustment counted = a;
      // Only the copy changes: the report's plan keeps its own intervals, whose number is printed
      // for the pair.
      if (!a.aligned_intervals.empty()) counted.intervals = a.aligned_intervals;
      report->predictions.push_back(CountPredictions(*old_it, base.subspan(old_it->offset, old_it->size), *new_it,
                                                     target.subspan(new_it->offset, new_it->size), counted));
    }
  }
  PatchHeader header;
  DeltaStreams streams;
  std::string error;
  report->patch_bytes = patch.size();
  // If the patch cannot be read, its size is still reported, while version, flags and residual
  // stay as the caller left them.
  if (ReadPatch(patch, &header, &streams, &error)) {
    report->version = header.version;
    report->flags = header.flags;
    CountResidual(streams, report->new_images, &report->residual);
  }
}

std::string FormatPatchReport(const PatchReport& r) {
  std::string out;
  out += Line("new file: %s", r.installer ? "an installer, its streams expanded" : "taken as it is");
  if (r.old_file == PatchReport::OldFile::kAsItIs) {
    out += Line("old file: taken as it is");
  } else {
    out += Line("old file: %s, %" PRIu64 " bytes decoded",
                r.old_file == PatchReport::OldFile::kInstallerDecoded ? "an installer, its streams decoded"
                                                                       : "holds uninstallers, their streams decoded",
                r.old_decoded_bytes);
  }
  for (const DeltaCandidate& c : r.candidates) out += Line("delta %s: %" PRIu64 " bytes", c.name.c_str(), c.bytes);
  out += Line("patch without the executable map: %" PRIu64 " bytes", r.plain_patch_bytes);
  // Zero bytes stands for a patch that was not made; the reasons are tested in order, a decoded
  // installer before a lacking plan.
  if (r.adjusted_patch_bytes > 0) {
    out += Line("patch with the executable map: %" PRIu64 " bytes (map %" PRIu64 " bytes before compression)",
                r.adjusted_patch_bytes, r.map_bytes);
  } else {
    out += Line("patch with the executable map: not made (%s)",
                r.old_file == PatchReport::OldFile::kInstallerDecoded ? "not on a decoded installer"
                : !r.plan                                             ? "no old image has a twin"
                                                                      : "the map changes nothing");
  }
  // Which patch was kept is told from the version and flags read out of the patch itself, not by
  // comparing the sizes above.
  out += Line("kept: %s%s, format version %u, %" PRIu64 " bytes",
              r.version == kExecutableFormatVersion ? "executable map" : "plain",
              (r.flags & kFlagBranchFilter) ? " with the branch filter" : "", r.version, r.patch_bytes);
  out += Line("old images: %zu", r.old_images.size());
  for (size_t i = 0; i < r.old_images.size(); ++i) out += ImageLine("  old", i, r.old_images[i]);
  out += Line("new images: %zu", r.new_images.size());
  for (size_t i = 0; i < r.new_images.size(); ++i) out += ImageLine("  new", i, r.new_images[i]);
  // Finds an image by its exact offset, or gives the list's size when none matches; hence the
  // bounds check before `paired` is marked.
  auto index_of = [](const std::vector<PeImageInfo>& images, uint64_t offset) {
    for (size_t i = 0; i < images.size(); ++i) {
      if (images[i].offset == offset) return i;
    }
    return images.size();
  };
  std::vector<bool> paired(r.new_images.size(), false);
  // Without a plan this is 0, so the loop below touches neither the plan nor the predictions.
  const size_t pairs = r.plan ? r.plan->images.size() : 0;
  out += Line("pairs: %zu", pairs);
  for (size_t k = 0; k < pairs; ++k) {
    const ImageAdjustment& a = r.plan->images[k];
    const size_t o = index_of(r.old_images, a.offset), n = index_of(r.new_images, a.new_offset);
    if (n < paired.size()) paired[n] = true;
    out += Line("  old %zu -> new %zu: %" PRIu64 " bytes aligned, %zu intervals, %zu target moves fixing %" PRIu64
                " references",
                o, n, a.aligned_bytes, a.intervals.size(), a.moves.size(), a.moved_references);
    for (size_t kind = 1; kind < kReferenceKindCount; ++kind) {
      const PredictionCounts& c = r.predictions[k][kind];
      if (c.found == 0) continue;
      out += Line("    %-10s %9" PRIu64 " found, %9" PRIu64 " covered, %9" PRIu64 " predicted exactly, %9" PRIu64
                  " unchanged%s",
                  KindName(kind), c.found, c.covered, c.exact, c.unchanged,
                  (a.kinds & KindBit(static_cast<ReferenceKind>(kind))) ? "" : " (not rewritten)");
    }
  }
  for (size_t n = 0; n < r.new_images.size(); ++n) {
    if (!paired[n]) out += Line("  new %zu: no twin", n);
  }
  out += Line("residual of the kept delta (non-zero differences, new bytes):");
  for (size_t n = 0; n < r.residual.size(); ++n) {
    const std::vector<Residual>& places = r.residual[n];
    // The residual has one list more than there are new images; that last one has no image or
    // section names to look up.
    if (n == r.new_images.size()) {
      out += Line("  outside images: %" PRIu64 ", %" PRIu64, places[0].differences, places[0].new_bytes);
      continue;
    }
    Residual total;
    for (const Residual& p : places) {
      total.differences += p.differences;
      total.new_bytes += p.new_bytes;
    }
    out += Line("  new %zu: %" PRIu64 ", %" PRIu64, n, total.differences, total.new_bytes);
    for (size_t s = 0; s < places.size(); ++s) {
      // The last slot has no section behind it, so neither the name nor the executable flag may be
      // looked up for it.
      const bool rest = s + 1 == places.size();
      const std::string name = rest ? "(headers, padding)" : r.section_names[n][s];
      out += Line("    %-18s %s %9" PRIu64 ", %9" PRIu64, name.c_str(),
                  rest ? "    " : r.new_images[n].sections[s].executable ? "code" : "data", places[s].differences,
                  places[s].new_bytes);
    }
  }
  return out;
}

}  // namespace differ
