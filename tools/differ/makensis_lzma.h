// makensis's LZMA encoder: NSIS's own copy of the LZMA SDK's C++ encoder
// (Source/7zip of the nsis source tarball, built with the binary-tree match
// finders only), driven with the settings makensis gives it: normal mode
// (algorithm 2), 64 fast bytes, an end marker, and the stream's dictionary;
// the rest stay the encoder's defaults (BT4, cut value 48, lc 3, lp 0, pb 2).
// Its coded bytes depend only on the input and the dictionary, not on how the
// input is fed, so this reproduces the LZMA streams makensis writes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace differ {

// Receives the coded bytes in order; returning false stops the encoder.
using CodedSink = std::function<bool(std::span<const uint8_t>)>;
// Told how many input bytes the encoder has read so far.
using ReadProgress = std::function<void(uint64_t)>;

// Encodes `data` (without the 5 property bytes, which the installer keeps
// beside the coded bytes) and hands the coded bytes to `sink` as they come.
// With `finder_thread` the encoder's match finder runs on a thread of its
// own (on inputs long enough for it to pay), which makes the same bytes
// faster where a processor is free for it. Returns false when `sink` stopped
// it. Throws std::bad_alloc when the encoder cannot have its memory
// (MakensisLzmaMemory), std::runtime_error when it fails otherwise or
// `dictionary` is over 1 GiB.
bool EncodeMakensisLzma(uint32_t dictionary, std::span<const uint8_t> data, const CodedSink& sink,
                        const ReadProgress& progress = nullptr, bool finder_thread = false);

// The bytes of memory the encoder takes for `dictionary`.
uint64_t MakensisLzmaMemory(uint32_t dictionary);

// The tables of a BT4 match finder for `dictionary`, as both LZMA encoders
// the differ builds size them: a hash table of about half the dictionary
// rounded up to a power of two (at most 2^24 entries before halving), the
// fixed two- and three-byte tables, and two links per dictionary position,
// four bytes each.
uint64_t Bt4FinderBytes(uint64_t dictionary);

}  // namespace differ
