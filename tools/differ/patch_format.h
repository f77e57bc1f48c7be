// The differ's patch file: a fixed header naming the old and the new file by
// size and SHA-256 digest, then the six delta streams, each compressed with
// zstd. Layout in PATCH_FORMAT.md beside this file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/differ/delta.h"
#include "tools/differ/sha256.h"

namespace differ {

// Header flags.
// The delta is between the old and the new file with EncodeBranches applied
// to both (branch_filter.h); the rebuilt file is decoded before its check.
inline constexpr uint32_t kFlagBranchFilter = 1;
inline constexpr uint32_t kKnownFlags = kFlagBranchFilter;

struct PatchHeader {
  uint32_t flags = 0;
  uint64_t old_size = 0;
  uint64_t new_size = 0;
  Digest old_digest{};
  Digest new_digest{};
};

inline constexpr uint32_t kFormatVersion = 1;
inline constexpr size_t kStreamCount = 6;
inline constexpr size_t kHeaderSize = 8 + 4 + 4 + 8 + 8 + 32 + 32 + kStreamCount * 16 + 32;

// The patch that turns `old_data` into `new_data`. Makes the delta with and
// without the branch filter and keeps the smaller patch; the filtered run
// holds a filtered copy of both files beside ComputeDelta's memory.
std::vector<uint8_t> MakePatch(std::span<const uint8_t> old_data, std::span<const uint8_t> new_data);

// Checks the patch's magic, version, length and integrity digest and unpacks
// its streams. Every size in the header is checked against the patch's length
// and against the others before anything is allocated for it. On false,
// `error` says what is wrong with the patch.
bool ReadPatch(std::span<const uint8_t> patch, PatchHeader* header, DeltaStreams* streams,
               std::string* error);

// Applies a patch read by ReadPatch: refuses an old file of another size or
// digest, rebuilds the new file and checks its digest. With the branch filter
// it holds a filtered copy of the old file while rebuilding.
bool RebuildNewFile(const PatchHeader& header, const DeltaStreams& streams,
                    std::span<const uint8_t> old_data, std::vector<uint8_t>* new_data,
                    std::string* error);

}  // namespace differ
