// The differ's patch file: a fixed header naming the old and the new file by
// size and SHA-256 digest, then the six delta streams, each compressed with
// zstd; in format version 2 also a seventh stream, the transform steps that
// turn the file the delta rebuilds into the new file. Layout in
// PATCH_FORMAT.md beside this file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tools/differ/delta.h"
#include "tools/differ/installer_transform.h"
#include "tools/differ/pe_transform.h"
#include "tools/differ/progress.h"
#include "tools/differ/sha256.h"

namespace differ {

// Header flags.
// The delta is between the old and the new file with EncodeBranches applied
// to both (branch_filter.h); the rebuilt file is decoded before its check.
inline constexpr uint32_t kFlagBranchFilter = 1;
// Every stream's packed bytes begin with a byte naming the coder that packed
// it (zstd or LZMA); without this flag every stream is one zstd frame.
inline constexpr uint32_t kFlagStreamCoders = 2;
inline constexpr uint32_t kKnownFlags = kFlagBranchFilter | kFlagStreamCoders;

// One step that turns the file the delta rebuilds (or the previous step's
// output) into the next file, the last one into the new file.
struct TransformStep {
  enum class Kind : uint8_t {
    // Encodes the expanded streams of an NSIS installer again, by a recipe
    // of the fixed layout (the first patches of installers), of the compact
    // one, or of the framed one, which also writes the lengths of the
    // installer's blocks (installer_transform.h).
    kInstallerStreams = 1,
    kCompactInstallerStreams = 2,
    kFramedInstallerStreams = 3,
  };
  Kind kind = Kind::kInstallerStreams;
  uint64_t output_size = 0;
  InstallerRecipe installer;
};

struct PatchHeader {
  uint32_t version = 1;
  uint32_t flags = 0;
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  Digest old_digest{};
  Digest new_digest{};
  // Version 2: the file the delta rebuilds, and the steps from it to the new
  // file. In version 1 the delta rebuilds the new file itself.
  uint64_t delta_size = 0;
  Digest delta_digest{};
  // The delta's base is the old file followed by the differ's NSIS stubs
  // (stub_base.h), which must have this digest.
  bool stub_base = false;
  Digest stub_base_digest{};
  // With the stubs: the old file is an installer too, whose streams are
  // decoded (DecodeInstaller, installer_transform.h) before the stubs follow.
  bool decoded_base = false;
  // With the stubs: the old file is no installer but holds uninstallers,
  // whose streams are decoded (DecodeKeptUninstallers) into a file of
  // `decoded_size` bytes before the stubs follow.
  bool decoded_uninstallers = false;
  uint64_t decoded_size = 0;
  std::vector<TransformStep> steps;
  // Version 3: the references of the base's executables are rewritten by
  // this map before the delta runs (pe_transform.h).
  std::optional<BaseAdjustment> adjustment;
};

// Version 1: the delta alone. Version 2: the delta, then transform steps.
// Version 3: as version 2 (with possibly no steps), the delta's base adjusted
// by an executable map first.
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint32_t kTransformFormatVersion = 2;
inline constexpr uint32_t kExecutableFormatVersion = 3;
inline constexpr size_t kStreamCount = 6;
inline constexpr size_t kHeaderSize = 8 + 4 + 4 + 8 + 8 + 32 + 32 + kStreamCount * 16 + 32;
// Version 2's header has one more stream entry, for the transform steps.
inline constexpr size_t kTransformHeaderSize = kHeaderSize + 16;
// Version 3's header has one more, for the executable map.
inline constexpr size_t kExecutableHeaderSize = kTransformHeaderSize + 16;

// The size of the header of a patch of `version` (1 to 3).
inline constexpr size_t HeaderSizeOf(uint32_t version) {
  return version == kExecutableFormatVersion ? kExecutableHeaderSize
         : version == kTransformFormatVersion ? kTransformHeaderSize
                                              : kHeaderSize;
}

// The patch that turns `old_data` into `new_data`. When `new_data` is an NSIS
// installer with streams that can be made again (installer_transform.h), the
// delta goes to the installer with those streams expanded and the patch is of
// version 2, whose delta may also copy from the NSIS stubs (stub_base.h);
// otherwise it is of version 1. Makes the delta with and without
// the branch filter, on two threads, and keeps the smaller patch. When the
// base and the new file hold twin executables (paired on a third thread
// while the first deltas run), it also makes the deltas from the adjusted
// base (pe_transform.h), and keeps that version-3 patch when it is the
// smallest. The threads take turns at their matching and packing stages
// (HeavyStage, delta.h): the peak is the inputs, the installer's expanded
// copy and the base with the stubs, and one stage, some 5 to 6 bytes per
// base byte. The filtered delta, the pairing and the adjusted candidates
// change the expansion and the base with the stubs in place (each puts them
// back before another stage reads them), and copies only of the mapped input
// files; packing runs its coder trials side by side within that much
// (stream_packing.h).
// With `progress`, reports each phase and how far it is; with `report`, fills
// it with what was found and what each candidate cost (gen_report.h). With
// `input_done`, tells the caller when gen has done with `old_data` or
// `new_data` for good (on an installer, once the base with the stubs and the
// expansion stand for them), so that the caller may let the pages of a
// mapped input go.
struct PatchReport;
using InputDone = std::function<void(std::span<const uint8_t>)>;
std::vector<uint8_t> MakePatch(std::span<const uint8_t> old_data, std::span<const uint8_t> new_data,
                               Progress* progress = nullptr, PatchReport* report = nullptr,
                               const InputDone& input_done = {});

// Checks the patch's magic, version, length and integrity digest and unpacks
// its streams. Every size in the header is checked against the patch's length
// and against the others before anything is allocated for it. On false,
// `error` says what is wrong with the patch.
bool ReadPatch(std::span<const uint8_t> patch, PatchHeader* header, DeltaStreams* streams,
               std::string* error);

// Applies a patch read by ReadPatch: refuses an old file of another size or
// digest, rebuilds the new file and checks its digest (and, in version 2, the
// digest of the delta's file before the steps run). With the branch filter it
// holds a filtered copy of the old file while rebuilding. The digests are
// computed on threads of their own beside the work that follows them; with
// `while_checking`, that includes the new file's: it is called with the
// rebuilt file (to write it out) while the digest is computed, and the caller
// keeps what it did only when this returns true.
bool RebuildNewFile(const PatchHeader& header, const DeltaStreams& streams,
                    std::span<const uint8_t> old_data, std::vector<uint8_t>* new_data,
                    std::string* error,
                    const std::function<void(std::span<const uint8_t>)>& while_checking = {});

// RebuildNewFile in its two halves, so that a caller can let the old file and
// the delta's streams go before the installer's streams are encoded again:
// RebuildDeltaFile checks the old file and rebuilds the delta's file;
// FinishNewFile checks the delta's file's digest when steps follow, runs the
// steps on it, which leaves the new file in `file`, and checks the new file's
// digest (beside `while_checking`, as RebuildNewFile does).
bool RebuildDeltaFile(const PatchHeader& header, const DeltaStreams& streams, std::span<const uint8_t> old_data,
                      std::vector<uint8_t>* delta_file, std::string* error);
bool FinishNewFile(const PatchHeader& header, std::vector<uint8_t>* file, std::string* error,
                   const std::function<void(std::span<const uint8_t>)>& while_checking = {});

}  // namespace differ
