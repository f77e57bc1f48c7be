// libbz2 in NSIS's framing (codecs.h): a bzip2 stream whose blocks are each a
// byte 31 and the block's bits from the original pointer on, ended by a byte
// 17 and zero bits up to a byte boundary. Part of codecs.cc's codec set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace differ {

// The expanded bytes of one such stream, or nothing when `coded` is not
// exactly one or its bytes expand to more than `limit`.
std::optional<std::vector<uint8_t>> DecodeNsisBzip2(std::span<const uint8_t> coded, uint64_t limit);

// The stream libbz2 at block size 9 makes of `data`, in that framing.
std::vector<uint8_t> EncodeNsisBzip2(std::span<const uint8_t> data);

}  // namespace differ
