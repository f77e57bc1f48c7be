// What gen found in a pair of files and what each part of the patch bought,
// for "-explain" (differ_main.cc): the candidates gen made and which it kept,
// the executables of each side and how they paired, per pair the references
// by kind and how many of them the map predicts exactly, and per new
// executable the residual the kept delta still carries for it (non-zero
// differences and new bytes, before compression). A lost gain shows here:
// an image that was not found or not paired, a kind the map predicts badly,
// a residual that stays large.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/differ/pe_references.h"
#include "tools/differ/pe_transform.h"

namespace differ {

// One delta gen made: `name` says from what base and whether through the
// branch filter; `bytes` are its packed streams.
struct DeltaCandidate {
  std::string name;
  uint64_t bytes = 0;
};

// What the kept delta carries for a stretch of the delta's file: non-zero
// differences and new bytes.
struct Residual {
  uint64_t differences = 0;
  uint64_t new_bytes = 0;
};

struct PatchReport {
  bool installer = false;  // the new file is an installer whose streams the delta sees expanded
  // What the delta's base holds of the old file: the old file as it is, the
  // old installer's streams decoded, or the streams of the uninstallers a
  // setup bin holds decoded, `old_decoded_bytes` in all.
  enum class OldFile { kAsItIs, kInstallerDecoded, kUninstallersDecoded };
  OldFile old_file = OldFile::kAsItIs;
  uint64_t old_decoded_bytes = 0;
  std::vector<DeltaCandidate> candidates;
  uint64_t plain_patch_bytes = 0;     // the best patch without the executable map
  uint64_t adjusted_patch_bytes = 0;  // the best patch with it (0: none made)
  uint64_t map_bytes = 0;             // the map, before compression
  // The kept patch.
  uint32_t version = 0;
  uint32_t flags = 0;
  uint64_t patch_bytes = 0;
  std::vector<PeImageInfo> old_images;  // in the delta's base
  std::vector<PeImageInfo> new_images;  // in the delta's file
  std::optional<BaseAdjustment> plan;   // the pairing, also when its patch lost
  // Per image of the plan, how its map does on its references.
  std::vector<std::array<PredictionCounts, kReferenceKindCount>> predictions;
  // Per new image its sections' names, and the residual per section, then
  // one for the rest of the image (headers, padding); after the images one
  // more, with one entry for everything outside them.
  std::vector<std::vector<std::string>> section_names;
  std::vector<std::vector<Residual>> residual;
};

// Fills the images, the predictions and the residual of `report` for the
// kept `patch`, which goes from `base` to `target` (the delta's base and
// file, as MakePatch made them), with the pairing `plan`.
void ExplainPatch(std::span<const uint8_t> base, std::span<const uint8_t> target,
                  const std::optional<BaseAdjustment>& plan, std::span<const uint8_t> patch, PatchReport* report);

// The report as lines of text (PATCH_FORMAT.md, "What gen found").
std::string FormatPatchReport(const PatchReport& report);

}  // namespace differ
