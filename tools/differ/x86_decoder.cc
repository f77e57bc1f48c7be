#include "tools/differ/x86_decoder.h"

#include <array>

namespace differ {
namespace {

// What follows an opcode, one entry per opcode of a map.
enum : uint8_t {
  kModRM = 0x01,    // a ModRM byte (with SIB and displacement as it asks)
  kPrefix = 0x02,   // a legacy prefix, not an opcode
  kInvalid64 = 0x04,  // no instruction in 64-bit mode
  kBad = 0x08,      // no instruction in either mode
  kSpecial = 0x10,  // decoded by hand: 0F, 62, C4, C5, F6, F7
  kRelative = 0x20,  // the immediate is a branch displacement
};
enum Imm : uint8_t {
  kNoImm,
  kImm8,
  kImm16,
  kImmZ,      // 16 or 32 bits by operand size
  kImmV,      // 16, 32 or 64 bits by operand size (B8-BF)
  kImmEnter,  // 16 + 8 bits (C8)
  kImmMoffs,  // an address of the address size (A0-A3)
  kImmFar,    // a far pointer: offset by operand size and a 16-bit selector
};

struct Entry {
  uint8_t flags = 0;
  Imm imm = kNoImm;
};
using Map = std::array<Entry, 256>;

constexpr Map OneByteMap() {
  Map m{};
  // The eight arithmetic rows: r/m forms, AL/eAX immediate forms.
  for (int row = 0; row < 0x40; row += 8) {
    for (int k = 0; k < 4; ++k) m[row + k] = {kModRM, kNoImm};
    m[row + 4] = {0, kImm8};
    m[row + 5] = {0, kImmZ};
  }
  for (int op : {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F}) m[op] = {kInvalid64, kNoImm};
  m[0x0F] = {kSpecial, kNoImm};
  for (int op : {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}) m[op] = {kPrefix, kNoImm};
  m[0x60] = m[0x61] = {kInvalid64, kNoImm};
  m[0x62] = {kSpecial, kNoImm};
  m[0x63] = {kModRM, kNoImm};
  m[0x68] = {0, kImmZ};
  m[0x69] = {kModRM, kImmZ};
  m[0x6A] = {0, kImm8};
  m[0x6B] = {kModRM, kImm8};
  for (int op = 0x70; op <= 0x7F; ++op) m[op] = {kRelative, kImm8};
  m[0x80] = {kModRM, kImm8};
  m[0x81] = {kModRM, kImmZ};
  m[0x82] = {kModRM | kInvalid64, kImm8};
  m[0x83] = {kModRM, kImm8};
  for (int op = 0x84; op <= 0x8F; ++op) m[op] = {kModRM, kNoImm};
  m[0x9A] = {kInvalid64, kImmFar};
  for (int op = 0xA0; op <= 0xA3; ++op) m[op] = {0, kImmMoffs};
  m[0xA8] = {0, kImm8};
  m[0xA9] = {0, kImmZ};
  for (int op = 0xB0; op <= 0xB7; ++op) m[op] = {0, kImm8};
  for (int op = 0xB8; op <= 0xBF; ++op) m[op] = {0, kImmV};
  m[0xC0] = m[0xC1] = {kModRM, kImm8};
  m[0xC2] = {0, kImm16};
  m[0xC4] = m[0xC5] = {kSpecial, kNoImm};
  m[0xC6] = {kModRM, kImm8};
  m[0xC7] = {kModRM, kImmZ};
  m[0xC8] = {0, kImmEnter};
  m[0xCA] = {0, kImm16};
  m[0xCD] = {0, kImm8};
  m[0xCE] = {kInvalid64, kNoImm};
  for (int op = 0xD0; op <= 0xD3; ++op) m[op] = {kModRM, kNoImm};
  m[0xD4] = m[0xD5] = {kInvalid64, kImm8};
  m[0xD6] = {kInvalid64, kNoImm};
  for (int op = 0xD8; op <= 0xDF; ++op) m[op] = {kModRM, kNoImm};
  for (int op = 0xE0; op <= 0xE3; ++op) m[op] = {kRelative, kImm8};
  for (int op = 0xE4; op <= 0xE7; ++op) m[op] = {0, kImm8};
  m[0xE8] = m[0xE9] = {kRelative, kImmZ};
  m[0xEA] = {kInvalid64, kImmFar};
  m[0xEB] = {kRelative, kImm8};
  m[0xF6] = m[0xF7] = {kSpecial, kNoImm};
  m[0xFE] = m[0xFF] = {kModRM, kNoImm};
  return m;
}

// The two-byte map (0F xx); also the map of VEX and EVEX map 1.
constexpr Map TwoByteMap() {
  Map m{};
  for (auto& e : m) e = {kModRM, kNoImm};
  for (int op : {0x04, 0x0A, 0x0C, 0x24, 0x25, 0x26, 0x27, 0x36, 0x39, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0xA6, 0xA7}) {
    m[op] = {kBad, kNoImm};
  }
  for (int op : {0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0E, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x37, 0x77, 0xA0,
                 0xA1, 0xA2, 0xA8, 0xA9, 0xAA}) {
    m[op] = {0, kNoImm};
  }
  for (int op = 0xC8; op <= 0xCF; ++op) m[op] = {0, kNoImm};
  for (int op : {0x0F, 0x70, 0x71, 0x72, 0x73, 0xA4, 0xAC, 0xBA, 0xC2, 0xC4, 0xC5, 0xC6}) m[op] = {kModRM, kImm8};
  m[0x38] = m[0x3A] = {kSpecial, kNoImm};
  for (int op = 0x80; op <= 0x8F; ++op) m[op] = {kRelative, kImmZ};
  return m;
}

constexpr Map kOneByte = OneByteMap();
constexpr Map kTwoByte = TwoByteMap();

constexpr size_t kMaxLength = 15;

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> code) : code_(code) {}
  bool Has(size_t n) const { return pos_ + n <= code_.size() && pos_ + n <= kMaxLength; }
  uint8_t Peek() const { return code_[pos_]; }
  uint8_t Next() { return code_[pos_++]; }
  void Skip(size_t n) { pos_ += n; }
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> code_;
  size_t pos_ = 0;
};

struct Modes {
  bool x64 = false;
  bool operand16 = false;  // 66 prefix
  bool address16 = false;  // 67 prefix in 32-bit mode: 16-bit addressing
  bool address32 = false;  // 67 prefix in 64-bit mode
  bool rex_w = false;
};

// Reads a ModRM byte and what it asks for; false when the bytes run out.
// Sets `rip_disp` to the offset of a RIP-relative disp32.
bool ReadModRM(Cursor& c, const Modes& modes, uint8_t* modrm, size_t* rip_disp) {
  if (!c.Has(1)) return false;
  *modrm = c.Next();
  const int mod = *modrm >> 6, rm = *modrm & 7;
  size_t disp = 0;
  if (mod == 3) return true;
  if (modes.address16) {
    disp = mod == 1 ? 1 : (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
  } else {
    if (rm == 4) {
      if (!c.Has(1)) return false;
      const uint8_t sib = c.Next();
      if (mod == 0 && (sib & 7) == 5) disp = 4;
    }
    if (mod == 1) disp = 1;
    if (mod == 2) disp = 4;
    if (mod == 0 && rm == 5) {
      disp = 4;
      if (modes.x64) *rip_disp = c.pos();
    }
  }
  if (!c.Has(disp)) return false;
  c.Skip(disp);
  return true;
}

size_t ImmSize(Imm imm, const Modes& modes) {
  const size_t z = modes.operand16 && !modes.rex_w ? 2 : 4;
  switch (imm) {
    case kNoImm: return 0;
    case kImm8: return 1;
    case kImm16: return 2;
    case kImmZ: return z;
    case kImmV: return modes.rex_w ? 8 : z;
    case kImmEnter: return 3;
    case kImmMoffs: return modes.x64 ? (modes.address32 ? 4 : 8) : (modes.address16 ? 2 : 4);
    case kImmFar: return z + 2;
  }
  return 0;
}

}  // namespace

X86Instruction DecodeX86(std::span<const uint8_t> code, bool x64) {
  X86Instruction out;
  Cursor c(code);
  Modes modes;
  modes.x64 = x64;
  // Prefixes; a REX prefix counts only right before the opcode.
  uint8_t op = 0;
  for (;;) {
    if (!c.Has(1)) return out;
    op = c.Next();
    if (x64 && (op & 0xF0) == 0x40) {
      modes.rex_w = op & 8;
      continue;
    }
    if (!(kOneByte[op].flags & kPrefix)) break;
    modes.rex_w = false;
    if (op == 0x66) modes.operand16 = true;
    if (op == 0x67) (x64 ? modes.address32 : modes.address16) = true;
  }

  Entry entry = kOneByte[op];
  bool relative_32 = false;  // a branch with a 32-bit displacement
  if (entry.flags & kBad) return out;
  if (x64 && (entry.flags & kInvalid64)) return out;
  uint8_t modrm = 0;
  size_t rip_disp = 0;
  if (entry.flags & kSpecial) {
    if (op == 0x0F) {
      if (!c.Has(1)) return out;
      const uint8_t op2 = c.Next();
      if (op2 == 0x38 || op2 == 0x3A) {
        if (!c.Has(1)) return out;
        c.Skip(1);
        entry = {kModRM, op2 == 0x3A ? kImm8 : kNoImm};
      } else {
        entry = kTwoByte[op2];
        if (entry.flags & kBad) return out;
      }
    } else if (op == 0xF6 || op == 0xF7) {
      if (!ReadModRM(c, modes, &modrm, &rip_disp)) return out;
      const int reg = (modrm >> 3) & 7;
      entry = {0, reg <= 1 ? (op == 0xF6 ? kImm8 : kImmZ) : kNoImm};
    } else {
      // C4, C5 (VEX) and 62 (EVEX); in 32-bit mode they are LES, LDS and
      // BOUND unless the next byte has the top two bits set.
      if (!c.Has(1)) return out;
      if (!x64 && (c.Peek() >> 6) != 3) {
        entry = {kModRM, kNoImm};
      } else {
        int map = 1;
        if (op == 0xC5) {
          c.Skip(1);
        } else if (op == 0xC4) {
          if (!c.Has(2)) return out;
          map = c.Next() & 0x1F;
          c.Skip(1);
        } else {
          if (!c.Has(3)) return out;
          map = c.Next() & 0x07;
          c.Skip(2);
        }
        if (!c.Has(1)) return out;
        const uint8_t vop = c.Next();
        if (map == 1) {
          entry = kTwoByte[vop];
          if (entry.flags & (kBad | kSpecial | kRelative)) return out;
        } else if (map == 2 || map == 5 || map == 6) {
          entry = {kModRM, kNoImm};
        } else if (map == 3) {
          entry = {kModRM, kImm8};
        } else {
          return out;
        }
      }
    }
  }
  if (entry.flags & kModRM) {
    if (!ReadModRM(c, modes, &modrm, &rip_disp)) return out;
  }
  if (entry.flags & kRelative) relative_32 = entry.imm == kImmZ && (x64 || !modes.operand16);
  // Branches ignore the operand-size prefix in 64-bit mode.
  const size_t imm = relative_32 ? 4 : ImmSize(entry.imm, modes);
  const size_t imm_at = c.pos();
  if (!c.Has(imm)) return out;
  c.Skip(imm);
  out.length = c.pos();
  if (relative_32) {
    out.operand = X86Instruction::Operand::kRel32;
    out.operand_offset = imm_at;
  } else if (rip_disp != 0) {
    out.operand = X86Instruction::Operand::kRipRelative;
    out.operand_offset = rip_disp;
  }
  return out;
}

}  // namespace differ
