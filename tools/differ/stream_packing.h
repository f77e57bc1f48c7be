// How gen packs a patch's streams: each by zstd and by the LZMA trials
// (codecs.h), the smallest coding kept after a byte naming its coder. The
// trials of all the streams of a delta run on threads side by side, as many
// at a time as a memory budget allows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace differ {

// The coders a stream can be packed with, named by its first byte.
inline constexpr uint8_t kCoderZstd = 0;
inline constexpr uint8_t kCoderLzma = 1;

// zstd cannot expand a frame's bytes by more than this factor (an RLE block
// of 128 KiB takes 4 bytes), so a larger claim is a forged header. An LZMA
// coding that expands more is not taken, so the bound holds for both coders.
inline constexpr uint64_t kMaxExpansion = 1 << 16;

// `data` packed by whichever of zstd and LZMA packs it smaller (LZMA wins by
// a few percent on most streams, zstd on some short ones), after the byte
// naming the coder; zstd where the two are equal. The trials run one at a
// time.
std::vector<uint8_t> PackStream(std::span<const uint8_t> data);

// Each of `streams` packed as PackStream packs it, the same bytes. Their
// trials run on threads side by side, the largest first, while the memory
// they take together (codecs.h's and zstd's own bounds) stays within
// `budget`; a trial larger than the budget runs alone. `packed`, when set, is
// called with a stream's index once its trials are over (so the caller may
// let the raw stream go), under a lock: never two calls at once.
std::vector<std::vector<uint8_t>> PackStreams(std::span<const std::span<const uint8_t>> streams, uint64_t budget,
                                              const std::function<void(size_t)>& packed = {});

}  // namespace differ
