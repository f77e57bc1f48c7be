// The x86 length decoder: instruction lengths and relative operands for the
// encodings compilers emit (prefixes, REX, ModRM/SIB forms, the two- and
// three-byte maps, VEX and EVEX), in both modes; and what is not an
// instruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/differ/x86_decoder.h"

namespace {

using differ::DecodeX86;
using differ::X86Instruction;
using Operand = X86Instruction::Operand;

struct Case {
  const char* name;
  bool x64;
  std::vector<uint8_t> bytes;  // the instruction, then a few bytes after it
  size_t length;               // 0: not an instruction
  Operand operand;
  size_t operand_offset;
};

class Decodes : public ::testing::TestWithParam<Case> {};

TEST_P(Decodes, LengthAndOperand) {
  const Case& c = GetParam();
  X86Instruction insn = DecodeX86(c.bytes, c.x64);
  EXPECT_EQ(insn.length, c.length);
  EXPECT_EQ(insn.operand, c.operand);
  if (c.operand != Operand::kNone) {
    EXPECT_EQ(insn.operand_offset, c.operand_offset);
  }
}

constexpr auto kNone = Operand::kNone;
constexpr auto kRel = Operand::kRel32;
constexpr auto kRip = Operand::kRipRelative;

INSTANTIATE_TEST_SUITE_P(
    Cases, Decodes,
    ::testing::Values(
        // Branches with 32-bit displacements, and the short forms that are not.
        Case{"call_rel32", false, {0xE8, 1, 2, 3, 4, 0x90}, 5, kRel, 1},
        Case{"call_rel32_x64", true, {0xE8, 1, 2, 3, 4}, 5, kRel, 1},
        Case{"jmp_rel32", true, {0xE9, 0, 0, 0, 0}, 5, kRel, 1},
        Case{"jcc_rel32", false, {0x0F, 0x85, 0x10, 0, 0, 0}, 6, kRel, 2},
        Case{"jcc_rel32_x64", true, {0x0F, 0x8E, 0x10, 0, 0, 0}, 6, kRel, 2},
        Case{"jmp_rel8", true, {0xEB, 0x10, 0xE8}, 2, kNone, 0},
        Case{"jcc_rel8", false, {0x74, 0xFE}, 2, kNone, 0},
        Case{"call_rel16", false, {0x66, 0xE8, 1, 2, 0x90}, 4, kNone, 0},
        // In 64-bit mode the operand-size prefix does not shorten a branch.
        Case{"call_66_x64", true, {0x66, 0xE8, 1, 2, 3, 4}, 6, kRel, 2},
        Case{"bnd_jmp", true, {0xF2, 0xE9, 1, 2, 3, 4}, 6, kRel, 2},
        // RIP-relative operands, with and without an immediate after them.
        Case{"lea_rip", true, {0x48, 0x8D, 0x05, 1, 2, 3, 4}, 7, kRip, 3},
        Case{"mov_rip", true, {0x8B, 0x0D, 1, 2, 3, 4}, 6, kRip, 2},
        Case{"call_rip", true, {0xFF, 0x15, 1, 2, 3, 4}, 6, kRip, 2},
        Case{"cmp_rip_imm8", true, {0x83, 0x3D, 1, 2, 3, 4, 0x05}, 7, kRip, 2},
        Case{"mov_rip_imm32", true, {0xC7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 10, kRip, 2},
        Case{"movss_rip", true, {0xF3, 0x0F, 0x10, 0x05, 1, 2, 3, 4}, 8, kRip, 4},
        Case{"vmovaps_rip", true, {0xC5, 0xF8, 0x28, 0x05, 1, 2, 3, 4}, 8, kRip, 4},
        Case{"pshufd_rip_imm8", true, {0x66, 0x0F, 0x70, 0x05, 1, 2, 3, 4, 0x1B}, 9, kRip, 4},
        // The same ModRM in 32-bit mode is an absolute address, no operand.
        Case{"mov_abs_x86", false, {0x8B, 0x0D, 1, 2, 3, 4}, 6, kNone, 0},
        // ModRM, SIB and displacement sizes.
        Case{"mov_reg", true, {0x48, 0x89, 0xC8}, 3, kNone, 0},
        Case{"mov_disp8", false, {0x8B, 0x45, 0x08}, 3, kNone, 0},
        Case{"mov_disp32", false, {0x8B, 0x85, 0, 1, 0, 0}, 6, kNone, 0},
        Case{"mov_sib", true, {0x48, 0x8B, 0x04, 0x24}, 4, kNone, 0},
        Case{"mov_sib_disp8", true, {0x48, 0x8B, 0x44, 0x24, 0x08}, 5, kNone, 0},
        Case{"mov_sib_nobase", false, {0x8B, 0x04, 0x85, 1, 2, 3, 4}, 7, kNone, 0},
        Case{"lea_sib_disp32", true, {0x48, 0x8D, 0x8C, 0x24, 0, 1, 0, 0}, 8, kNone, 0},
        Case{"addr16", false, {0x67, 0x8B, 0x46, 0x08}, 4, kNone, 0},
        Case{"addr16_disp16", false, {0x67, 0x8B, 0x06, 0x34, 0x12}, 5, kNone, 0},
        Case{"addr32_x64_rip", true, {0x67, 0x8B, 0x05, 1, 2, 3, 4}, 7, kRip, 3},
        // Immediates by operand size.
        Case{"mov_imm32", false, {0xB8, 1, 2, 3, 4}, 5, kNone, 0},
        Case{"mov_imm16", false, {0x66, 0xB8, 1, 2}, 4, kNone, 0},
        Case{"movabs_imm64", true, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, kNone, 0},
        Case{"mov_imm32_rex", true, {0x41, 0xB8, 1, 2, 3, 4}, 6, kNone, 0},
        Case{"add_imm8", true, {0x48, 0x83, 0xC4, 0x28}, 4, kNone, 0},
        Case{"add_imm32", false, {0x81, 0xC4, 1, 2, 3, 4}, 6, kNone, 0},
        Case{"test_imm8", false, {0xF6, 0xC1, 0x01}, 3, kNone, 0},
        Case{"test_imm32", false, {0xF7, 0xC1, 1, 2, 3, 4}, 6, kNone, 0},
        Case{"not_no_imm", false, {0xF7, 0xD0}, 2, kNone, 0},
        Case{"push_imm32", false, {0x68, 1, 2, 3, 4}, 5, kNone, 0},
        Case{"ret_imm16", false, {0xC2, 0x08, 0x00}, 3, kNone, 0},
        Case{"enter", false, {0xC8, 0x10, 0x00, 0x00}, 4, kNone, 0},
        Case{"moffs_x86", false, {0xA1, 1, 2, 3, 4}, 5, kNone, 0},
        Case{"moffs_x64", true, {0x48, 0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 10, kNone, 0},
        Case{"far_call_x86", false, {0x9A, 1, 2, 3, 4, 5, 6}, 7, kNone, 0},
        // Two- and three-byte maps, VEX and EVEX.
        Case{"movzx", false, {0x0F, 0xB6, 0xC0}, 3, kNone, 0},
        Case{"cpuid", false, {0x0F, 0xA2}, 2, kNone, 0},
        Case{"bt_imm8", false, {0x0F, 0xBA, 0xE0, 0x03}, 4, kNone, 0},
        Case{"endbr64", true, {0xF3, 0x0F, 0x1E, 0xFA}, 4, kNone, 0},
        Case{"nop_long", true, {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}, 6, kNone, 0},
        Case{"pshufb", true, {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, kNone, 0},
        Case{"palignr", true, {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6, kNone, 0},
        Case{"vex3_map2", true, {0xC4, 0xE2, 0x79, 0x18, 0xC0}, 5, kNone, 0},
        Case{"vex3_map3_imm8", true, {0xC4, 0xE3, 0x7D, 0x18, 0xC1, 0x01}, 6, kNone, 0},
        Case{"vzeroupper", true, {0xC5, 0xF8, 0x77}, 3, kNone, 0},
        Case{"evex", true, {0x62, 0xF1, 0x7C, 0x48, 0x28, 0xC1}, 6, kNone, 0},
        Case{"evex_rip", true, {0x62, 0xF1, 0x7C, 0x48, 0x28, 0x05, 1, 2, 3, 4}, 10, kRip, 6},
        // In 32-bit mode C4 and C5 are LES and LDS unless ModRM-like bits say
        // VEX.
        Case{"les_x86", false, {0xC4, 0x06}, 2, kNone, 0},
        Case{"vex_x86", false, {0xC5, 0xF8, 0x77}, 3, kNone, 0},
        // REX before the opcode; a legacy prefix after REX cancels it.
        Case{"rex_then_66", true, {0x48, 0x66, 0xB8, 1, 2}, 5, kNone, 0},
        Case{"inc_x86", false, {0x40}, 1, kNone, 0},
        Case{"ret", true, {0xC3}, 1, kNone, 0},
        // Not instructions: unknown opcodes, opcodes 64-bit mode dropped,
        // cut off, and longer than 15 bytes.
        Case{"ud_0f04", false, {0x0F, 0x04}, 0, kNone, 0},
        Case{"push_es_x64", true, {0x06}, 0, kNone, 0},
        Case{"far_call_x64", true, {0x9A, 1, 2, 3, 4, 5, 6}, 0, kNone, 0},
        Case{"cut_call", false, {0xE8, 1, 2}, 0, kNone, 0},
        Case{"cut_modrm", true, {0x48, 0x8B}, 0, kNone, 0},
        Case{"too_long", true, {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                0x66, 0x66, 0x90},
             0, kNone, 0},
        Case{"empty", false, {}, 0, kNone, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Lengths never depend on the values of displacements and immediates: the
// same instruction with any operand bytes has the same length and operand.
TEST(DecodeX86, LengthIgnoresOperandValues) {
  for (std::vector<uint8_t> insn : {std::vector<uint8_t>{0xE8, 0, 0, 0, 0}, {0x48, 0x8D, 0x05, 0, 0, 0, 0},
                                    {0xC7, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}, {0x0F, 0x84, 0, 0, 0, 0}}) {
    const X86Instruction reference = DecodeX86(insn, true);
    for (uint8_t fill : {0x0F, 0x66, 0xE8, 0xFF, 0x48}) {
      std::vector<uint8_t> varied = insn;
      for (size_t k = reference.operand_offset; k < varied.size(); ++k) varied[k] = fill;
      const X86Instruction again = DecodeX86(varied, true);
      EXPECT_EQ(again.length, reference.length);
      EXPECT_EQ(again.operand, reference.operand);
    }
  }
}

}  // namespace
