// A reversible transform of x86 and x86-64 code that makes code which moved
// look the same where what it refers to did not: the 32-bit displacement of
// every near call (E8) and of every 64-bit RIP-relative lea or mov (REX.W
// 8D, 8B or 89 with a RIP-relative ModRM) is replaced by the position it
// points to, counted from the start of the program it is in (the last ELF or
// PE header before it, else the start of the buffer). A call to a function,
// or a load of a constant, that did not move then reads the same in both
// versions even though the instruction itself moved.
//
// Jumps and conditional jumps are left alone: they mostly stay inside their
// function, which moves with them, so their displacements already agree and
// absolute positions would only make them differ (measured on the differ's
// benchmark pairs).
//
// The transform runs on any bytes (code mixed with data) and Decode is the
// exact inverse of Encode for every input. Both walk the buffer from the
// start and make the same decisions: a recognised instruction starts a
// candidate and the scan continues after its displacement whether or not it
// is converted, so every decision reads only bytes that no conversion
// changed; a displacement is converted only when it lies within 16 MiB of
// the instruction (its top byte 00 or FF, which covers code and rarely
// matches data), and the converted value, taken modulo 2^25 and
// sign-extended, keeps that property, so Decode sees the same candidates.
#pragma once

#include <cstdint>
#include <span>

namespace differ {

void EncodeBranches(std::span<uint8_t> data);
void DecodeBranches(std::span<uint8_t> data);

}  // namespace differ
