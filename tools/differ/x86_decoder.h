// A length decoder for x86 (32-bit) and x86-64 code: legacy prefixes, REX,
// the one-, two- and three-byte opcode maps, VEX and EVEX, ModRM/SIB and
// displacement and immediate sizes. It tells where each instruction ends and
// where its 32-bit relative operand lies, if it has one: the rel32 of a near
// call (E8), jump (E9) or conditional jump (0F 80-8F), or the disp32 of a
// RIP-relative memory operand (64-bit mode, ModRM mod 00 r/m 101).
//
// Lengths depend only on prefix, opcode, ModRM and SIB bytes, never on the
// values of displacements and immediates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace differ {

struct X86Instruction {
  // Bytes of the instruction; 0 when the bytes at hand do not start one (an
  // unknown opcode, more than 15 bytes, or cut off by the end of the data).
  size_t length = 0;
  enum class Operand : uint8_t { kNone, kRel32, kRipRelative };
  Operand operand = Operand::kNone;
  // Offset of the 32-bit operand inside the instruction; the target is the
  // end of the instruction plus the operand.
  size_t operand_offset = 0;
};

// Decodes the instruction at the start of `code`, in 64-bit mode when `x64`.
X86Instruction DecodeX86(std::span<const uint8_t> code, bool x64);

}  // namespace differ
