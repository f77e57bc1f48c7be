// Patches for Windows executables, on two releases of a real program compiled
// for x86-64 and for x86 with MinGW-w64 at build time and on the NSIS stubs
// (real x86 programs), and of the program as DLLs with debug information:
// images are found wherever they lie and only whole; references come from the
// relocation table, the exception table, decoded code, the addresses of
// debug information and the section offsets of its DWARF; twin images are paired by content, not position; every pair
// round-trips byte for byte, damaged (code, relocation tables, debug
// information, cut short)
// and unrelated ones too; gen's report accounts for the whole delta; and
// forged executable maps are refused before anything is built from them.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/pe_writer.h"
#include "tests/support/test_support.h"
#include "tests/support/x86_code.h"
#include "tools/differ/delta.h"
#include "tools/differ/dwarf_references.h"
#include "tools/differ/gen_report.h"
#include "tools/differ/patch_format.h"
#include "tools/differ/pe_references.h"
#include "tools/differ/pe_transform.h"
#include "tools/differ/stub_base.h"
#include "tools/differ/tests/patch_reseal.h"
#include "tools/differ/x86_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using differ::ReferenceKind;

Bytes ToBytes(const std::string& s) { return {s.begin(), s.end()}; }

// A program compiled for the tests at build time.
Bytes Fixture(const char* name) {
  return ToBytes(testing_support::ReadFile(testing_support::PathJoin(DIFFER_PE_FIXTURES, name)));
}

// Release 1 or 2 of tests/data/pe_program.c, for x86-64 or (`x86`) for x86.
const Bytes& Program(int release, bool x86 = false) {
  static const Bytes programs[2][2] = {{Fixture("pe_program_1.exe"), Fixture("pe_program_2.exe")},
                                       {Fixture("pe_program_x86_1.exe"), Fixture("pe_program_x86_2.exe")}};
  return programs[x86][release - 1];
}

// Release 1 or 2 of the same program as a DLL that keeps its DWARF debug
// information, for x86-64 or (`x86`) for x86.
const Bytes& DebugDll(int release, bool x86 = false) {
  static const Bytes dlls[2][2] = {{Fixture("pe_program_debug_x64_1.dll"), Fixture("pe_program_debug_x64_2.dll")},
                                   {Fixture("pe_program_debug_x86_1.dll"), Fixture("pe_program_debug_x86_2.dll")}};
  return dlls[x86][release - 1];
}

// `image` with every byte of its base relocation table from `from` on
// turned into `value`.
Bytes DamagedRelocations(Bytes image, size_t from, uint8_t value) {
  std::optional<differ::PeImageInfo> info = differ::ReadPeImageInfo(image);
  std::optional<differ::BaseRelocationTable> table = info ? differ::ReadBaseRelocations(*info, image) : std::nullopt;
  if (!table) return {};
  std::fill(image.begin() + table->offset + from, image.begin() + table->offset + table->size, value);
  return image;
}

// The first x86 program among the NSIS stubs.
Bytes StubProgram() {
  std::span<const uint8_t> stubs = differ::NsisStubBase();
  for (const differ::PeImageInfo& image : differ::FindPeImages(stubs)) {
    if (!image.x64) return Bytes(stubs.begin() + image.offset, stubs.begin() + image.offset + image.size);
  }
  return {};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Noise(size_t n, uint32_t seed) { return ToBytes(testing_support::RandomBytes(n, seed)); }

struct Applied {
  differ::PatchHeader header;
  std::string error;
  Bytes rebuilt;
};

Applied Apply(const Bytes& patch, const Bytes& old_bytes) {
  Applied a;
  differ::DeltaStreams streams;
  if (differ::ReadPatch(patch, &a.header, &streams, &a.error)) {
    differ::RebuildNewFile(a.header, streams, old_bytes, &a.rebuilt, &a.error);
  }
  return a;
}

uint32_t VersionOf(const Bytes& patch) { return patch[8] | (patch[9] << 8); }

TEST(PeImages, AreFoundWhereTheyLieAndOnlyWhole) {
  const Bytes& p1 = Program(1);
  const Bytes& p2 = Program(2);
  const Bytes junk = Noise(1000, 1);
  Bytes fake = Noise(300, 2);  // "MZ" with no PE header behind it
  fake[10] = 'M';
  fake[11] = 'Z';
  const Bytes file = Cat({junk, p1, fake, p2, junk});
  std::vector<differ::PeImageInfo> images = differ::FindPeImages(file);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].offset, junk.size());
  EXPECT_EQ(images[0].size, p1.size());
  EXPECT_EQ(images[1].offset, junk.size() + p1.size() + fake.size());
  EXPECT_EQ(images[1].size, p2.size());
  EXPECT_TRUE(images[0].x64);

  struct Damage {
    const char* name;
    size_t keep;         // bytes of the program kept
    size_t at;           // a byte changed, unless 0
    uint8_t value;
  };
  const uint32_t nt = p1[60] | p1[61] << 8;
  for (const Damage& d : {Damage{"last byte missing", p1.size() - 1, 0, 0},
                          Damage{"headers only", 1024, 0, 0},
                          Damage{"no PE signature", p1.size(), nt, 'X'},
                          Damage{"header offset beyond the file", p1.size(), 63, 0x7F},
                          Damage{"ARM machine", p1.size(), nt + 4, 0xC4},
                          Damage{"more sections than the loader takes", p1.size(), nt + 6, 97}}) {
    Bytes damaged(p1.begin(), p1.begin() + d.keep);
    if (d.at != 0) damaged[d.at] = d.value;
    if (d.at == nt + 4) damaged[nt + 5] = 0x01;  // 0x01C4, ARMNT
    EXPECT_TRUE(differ::FindPeImages(damaged).empty()) << d.name;
  }
}

TEST(PeReferences, RealProgramsAgreeWithThemselves) {
  const Bytes& p1 = Program(1);
  std::optional<differ::PeImageInfo> image = differ::ReadPeImageInfo(p1);
  ASSERT_TRUE(image);
  const std::vector<differ::PeReference> refs = differ::FindReferences(*image, p1);
  std::set<uint32_t> call_targets, table_targets;
  std::set<ReferenceKind> kinds;
  uint64_t end = 0;
  for (const differ::PeReference& r : refs) {
    EXPECT_GE(r.location, end) << "references overlap or are out of order";
    end = uint64_t{r.location} + differ::ReferenceWidth(r.kind);
    ASSERT_LE(end, p1.size());
    EXPECT_TRUE(image->Contains(r.target));
    kinds.insert(r.kind);
    if (r.kind == ReferenceKind::kRel32) call_targets.insert(r.target);
    if (r.kind == ReferenceKind::kAbs64) table_targets.insert(r.target);
  }
  for (ReferenceKind k : {ReferenceKind::kAbs64, ReferenceKind::kRel32, ReferenceKind::kRva32}) {
    EXPECT_TRUE(kinds.count(k)) << "no reference of kind " << static_cast<int>(k);
  }
  EXPECT_FALSE(kinds.count(ReferenceKind::kAbs32)) << "PE32+ images relocate 64-bit fields";
  // The program's function table (relocated pointers) names the 24 functions
  // that chain() calls directly, so decoding finds calls to each of them.
  size_t called_pointers = 0;
  for (uint32_t t : table_targets) called_pointers += call_targets.count(t);
  EXPECT_GE(called_pointers, 24u);
}

// The round trips above damage relocation tables the programs really have:
// the x86 program's holds HIGHLOW entries, the x64 one's DIR64 entries.
TEST(PeReferences, BothProgramsHaveRelocationTables) {
  for (bool x86 : {false, true}) {
    const Bytes& program = Program(1, x86);
    std::optional<differ::PeImageInfo> info = differ::ReadPeImageInfo(program);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->x64, !x86);
    std::optional<differ::BaseRelocationTable> table = differ::ReadBaseRelocations(*info, program);
    ASSERT_TRUE(table) << x86;
    EXPECT_GT(table->entries.size(), 10u);
    const ReferenceKind absolute = x86 ? ReferenceKind::kAbs32 : ReferenceKind::kAbs64;
    const std::vector<differ::PeReference> refs = differ::FindReferences(*info, program);
    EXPECT_GT(std::count_if(refs.begin(), refs.end(), [&](const auto& r) { return r.kind == absolute; }), 10) << x86;
    const Bytes damaged = DamagedRelocations(program, 4, 0xFF);
    EXPECT_EQ(damaged.size(), program.size());
    EXPECT_FALSE(damaged == program);
  }
}

TEST(PeReferences, X86StubCallsGoToCode) {
  const Bytes stub = StubProgram();
  std::optional<differ::PeImageInfo> image = differ::ReadPeImageInfo(stub);
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->x64);
  size_t calls = 0;
  for (const differ::PeReference& r : differ::FindReferences(*image, stub)) {
    ASSERT_EQ(r.kind, ReferenceKind::kRel32) << "the stubs have no relocation table";
    // A decoded near call: E8 right before the field, target in code.
    if (r.location > 0 && stub[r.location - 1] == 0xE8) ++calls;
    bool in_code = false;
    for (const differ::PeSectionMap& s : image->sections) {
      in_code = in_code || (s.executable && r.target >= s.rva && r.target - s.rva < std::max(s.size, s.virtual_size));
    }
    EXPECT_TRUE(in_code);
  }
  EXPECT_GT(calls, 100u);
}

// Code sections of a megabyte and more are decoded in chunks on several
// threads; the operands found must be those of one pass from the start, also
// where random bytes between the calls make the chunks start mid-instruction.
TEST(PeReferences, ChunkedDecodeMatchesOnePass) {
  for (bool x64 : {false, true}) {
    testing_support::PeSpec spec;
    spec.machine = x64 ? 0x8664 : 0x014c;
    spec.pe32_plus = x64;
    spec.sections.push_back({".code", testing_support::X86CallCode(90000, 11), 0x60000020});
    const Bytes pe = ToBytes(testing_support::BuildPe(spec).bytes);
    std::optional<differ::PeImageInfo> image = differ::ReadPeImageInfo(pe);
    ASSERT_TRUE(image);
    std::vector<uint32_t> expected, found;
    ASSERT_GE(image->sections.back().size, 1u << 20);
    for (const differ::PeSectionMap& s : image->sections) {
      if (!s.executable) continue;
      const std::span<const uint8_t> code = std::span<const uint8_t>(pe).subspan(s.offset, s.size);
      for (size_t pos = 0; pos < code.size();) {
        const differ::X86Instruction insn = differ::DecodeX86(code.subspan(pos), x64);
        if (insn.operand != differ::X86Instruction::Operand::kNone) {
          int32_t disp;
          std::memcpy(&disp, code.data() + pos + insn.operand_offset, 4);
          const int64_t target = int64_t{s.rva} + static_cast<int64_t>(pos + insn.length) + disp;
          bool keep = false;
          for (const differ::PeSectionMap& t : image->sections) {
            const bool code_only = insn.operand == differ::X86Instruction::Operand::kRel32;
            keep = keep || ((t.executable || !code_only) && target >= t.rva &&
                            target - t.rva < std::max(t.size, t.virtual_size));
          }
          if (keep) expected.push_back(static_cast<uint32_t>(s.offset + pos + insn.operand_offset));
        }
        pos += insn.length == 0 ? 1 : insn.length;
      }
    }
    for (const differ::PeReference& r : differ::FindReferences(*image, pe)) {
      if (r.kind == ReferenceKind::kRel32) found.push_back(r.location);
    }
    EXPECT_GT(expected.size(), 20000u);
    EXPECT_TRUE(found == expected) << (x64 ? "x64" : "x86") << ": " << found.size() << " found, "
                                   << expected.size() << " in one pass";
  }
}

// The data addresses of a DLL that keeps its debug information: found only
// when asked for, each the image base plus its target in a data section,
// mostly in the debug sections; asking for them leaves every other kind as
// it was, but for the data RVAs they overlap.
TEST(PeReferences, DataAddressesNameDebugInformation) {
  for (bool x86 : {false, true}) {
    const Bytes& dll = DebugDll(1, x86);
    std::optional<differ::PeImageInfo> info = differ::ReadPeImageInfo(dll);
    ASSERT_TRUE(info) << x86;
    const ReferenceKind kind = x86 ? ReferenceKind::kDataAbs32 : ReferenceKind::kDataAbs64;
    const std::vector<differ::PeReference> with = differ::FindReferences(*info, dll, true);
    const std::vector<differ::PeReference> without = differ::FindReferences(*info, dll);
    auto is_address = [](const differ::PeReference& r) {
      return r.kind == ReferenceKind::kDataAbs32 || r.kind == ReferenceKind::kDataAbs64;
    };
    EXPECT_EQ(std::count_if(without.begin(), without.end(), is_address), 0) << x86;
    std::vector<differ::PeReference> addresses;
    uint64_t end = 0;
    for (const differ::PeReference& r : with) {
      EXPECT_GE(r.location, end) << x86 << ": overlapping at " << r.location;
      end = uint64_t{r.location} + differ::ReferenceWidth(r.kind);
      if (!is_address(r)) continue;
      EXPECT_EQ(r.kind, kind);
      addresses.push_back(r);
      uint64_t value = 0;
      for (uint32_t k = differ::ReferenceWidth(r.kind); k-- > 0;) value = value << 8 | dll[r.location + k];
      EXPECT_EQ(value, info->image_base + r.target);
      std::optional<uint32_t> rva = info->RvaOf(r.location);
      ASSERT_TRUE(rva);
      for (const differ::PeSectionMap& s : info->sections) {
        if (*rva >= s.rva && *rva - s.rva < s.size) {
          EXPECT_FALSE(s.executable) << x86;
        }
      }
    }
    // Code addresses of every function, in the line, frame and debug tables.
    EXPECT_GT(addresses.size(), 300u) << x86;
    auto same = [](const differ::PeReference& a, const differ::PeReference& b) {
      return a.location == b.location && a.kind == b.kind && a.target == b.target;
    };
    for (const differ::PeReference& r : without) {
      const bool kept = std::any_of(with.begin(), with.end(), [&](const auto& w) { return same(w, r); });
      if (r.kind != ReferenceKind::kDataRva32) {
        EXPECT_TRUE(kept) << x86 << ": kind " << static_cast<int>(r.kind) << " at " << r.location;
      } else if (!kept) {
        EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(), [&](const differ::PeReference& a) {
          return a.location < r.location + 4 && r.location < a.location + differ::ReferenceWidth(a.kind);
        })) << x86 << ": data RVA at " << r.location << " dropped";
      }
    }
    // Between the two releases, rewriting them pays, and gen's report finds
    // most of them where the code they name went (though the map keeps no
    // interval for the debug sections, which the rewrite does not need).
    std::optional<differ::BaseAdjustment> plan = differ::PlanBaseAdjustment(dll, DebugDll(2, x86));
    ASSERT_TRUE(plan && plan->images.size() == 1) << x86;
    EXPECT_TRUE(plan->images[0].kinds & differ::KindBit(kind)) << x86;
    differ::PatchReport report;
    differ::MakePatch(dll, DebugDll(2, x86), nullptr, &report);
    ASSERT_EQ(report.predictions.size(), 1u) << x86;
    const differ::PredictionCounts& c = report.predictions[0][static_cast<size_t>(kind)];
    // The map rewrites the DWARF offsets too, which go before the addresses
    // they overlap.
    ASSERT_TRUE(plan->images[0].kinds & differ::KindBit(ReferenceKind::kDwarfOffset)) << x86;
    const std::vector<differ::PeReference> with_dwarf =
        differ::FindReferences(*info, dll, true, &plan->images[0].dwarf);
    EXPECT_EQ(c.found, static_cast<size_t>(std::count_if(with_dwarf.begin(), with_dwarf.end(), is_address))) << x86;
    EXPECT_LE(c.found, addresses.size()) << x86;
    EXPECT_GT(c.covered, c.found / 2) << x86;
    EXPECT_GT(c.exact, c.covered / 2) << x86;
  }
}

// A debug section of a DLL with debug information: where its header and its
// bytes lie.
struct DebugSection {
  size_t header = 0;  // in the image
  differ::PeSectionMap map;
};
DebugSection FindDebugSection(const Bytes& dll, differ::DwarfSection which) {
  std::optional<differ::PeImageInfo> info = differ::ReadPeImageInfo(dll);
  std::optional<differ::DwarfSections> named = info ? differ::NameDwarfSections(*info, dll) : std::nullopt;
  if (!named) return {};
  const uint8_t index = named->index[static_cast<size_t>(which)];
  if (index >= info->sections.size()) return {};
  const size_t nt = dll[60] | dll[61] << 8;
  const size_t optional_size = dll[nt + 20] | dll[nt + 21] << 8;
  return {nt + 24 + optional_size + 40 * size_t{index}, info->sections[index]};
}

uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// The DLL with its .debug_info damaged: `what` is "cut" (the section's
// virtual size halved, so it ends inside a unit), "64-bit" (the second
// unit's length says the 64-bit format), "version" (the first unit's
// version unknown), "abbrev" (the first unit's abbreviations past the end of
// .debug_abbrev), "form" (the first abbreviation's first attribute of an
// unknown form).
Bytes DamagedDebugInfo(Bytes dll, const std::string& what) {
  const DebugSection info = FindDebugSection(dll, differ::DwarfSection::kInfo);
  const DebugSection abbrev = FindDebugSection(dll, differ::DwarfSection::kAbbrev);
  const size_t unit = info.map.offset;
  if (what == "cut") Put32(dll, info.header + 8, info.map.size / 2);
  if (what == "64-bit") Put32(dll, unit + 4 + Get32(dll, unit), 0xFFFFFFFF);
  if (what == "version") dll[unit + 4] = 9;
  if (what == "abbrev") Put32(dll, unit + 8, abbrev.map.size + 1);  // DWARF 5: after the unit type and address size
  if (what == "form") {
    // Code, tag and children, then the first attribute's number and form
    // (one-byte LEB128s in these tables).
    size_t at = abbrev.map.offset;
    while (dll[at] & 0x80) ++at;
    ++at;
    while (dll[at] & 0x80) ++at;
    at += 2;
    while (dll[at] & 0x80) ++at;
    dll[at + 1] = 0x7F;
  }
  return dll;
}

// The section offsets of the DWARF of a DLL with debug information: the
// debug sections found by their long names; each field holds its target
// less its base; strings named at their start, units by the address ranges
// table where the unit references count from. On damaged debug information
// the offsets found are some of the intact ones, the damaged unit's left out
// from the damage on and the other units still read; and asking for them
// leaves the references of kinds 1 to 4 as they were.
TEST(DwarfReferences, FindsTheSectionOffsetsOfDebugInformation) {
  for (bool x86 : {false, true}) {
    const Bytes& dll = DebugDll(1, x86);
    std::optional<differ::PeImageInfo> info = differ::ReadPeImageInfo(dll);
    ASSERT_TRUE(info);
    std::optional<differ::DwarfSections> named = differ::NameDwarfSections(*info, dll);
    ASSERT_TRUE(named) << x86;
    for (differ::DwarfSection s : {differ::DwarfSection::kInfo, differ::DwarfSection::kAbbrev,
                                   differ::DwarfSection::kStr, differ::DwarfSection::kLine,
                                   differ::DwarfSection::kAranges}) {
      EXPECT_LT(named->index[static_cast<size_t>(s)], info->sections.size()) << x86 << " " << static_cast<int>(s);
    }
    // Only the image's own bytes: the string table of names lies after them.
    EXPECT_FALSE(differ::NameDwarfSections(*info, std::span<const uint8_t>(dll).first(info->size))) << x86;
    EXPECT_FALSE(differ::NameDwarfSections(*info, Program(1, x86))) << x86 << ": a stripped program";

    const std::vector<differ::PeReference> refs = differ::FindDwarfReferences(*info, dll, *named);
    const differ::PeSectionMap str = FindDebugSection(dll, differ::DwarfSection::kStr).map;
    const differ::PeSectionMap infos = FindDebugSection(dll, differ::DwarfSection::kInfo).map;
    const differ::PeSectionMap aranges = FindDebugSection(dll, differ::DwarfSection::kAranges).map;
    std::set<uint32_t> unit_bases, aranges_targets;
    size_t strings = 0;
    uint64_t end = 0;
    for (const differ::PeReference& r : refs) {
      EXPECT_EQ(r.kind, ReferenceKind::kDwarfOffset);
      EXPECT_GE(r.location, end) << x86;
      end = uint64_t{r.location} + 4;
      const uint32_t base = differ::DwarfBase(r, dll);
      const bool section_base = std::any_of(info->sections.begin(), info->sections.end(),
                                            [&](const differ::PeSectionMap& s) { return s.rva == base; });
      const bool in_info = r.location >= infos.offset && r.location < infos.offset + infos.size;
      EXPECT_TRUE(section_base || in_info) << x86 << " at " << r.location;
      if (base == str.rva) {
        ++strings;
        EXPECT_TRUE(r.target == str.rva || dll[str.offset + (r.target - str.rva) - 1] == 0) << x86;
      }
      if (in_info && !section_base && base >= infos.rva && base < infos.rva + infos.size) {
        unit_bases.insert(base);
      }
      if (r.location >= aranges.offset && r.location < aranges.offset + aranges.size) {
        aranges_targets.insert(r.target);
      }
    }
    EXPECT_GT(strings, 50u) << x86;
    EXPECT_GT(unit_bases.size(), 2u) << x86;
    for (uint32_t unit : unit_bases) EXPECT_TRUE(aranges_targets.count(unit)) << x86 << ": unit at " << unit;

    // With the DWARF offsets, the exact kinds are as they were.
    const std::vector<differ::PeReference> with = differ::FindReferences(*info, dll, false, &*named);
    const std::vector<differ::PeReference> without = differ::FindReferences(*info, dll);
    auto exact = [](const std::vector<differ::PeReference>& v) {
      std::vector<std::pair<uint32_t, uint32_t>> out;
      for (const differ::PeReference& r : v) {
        if (r.kind <= ReferenceKind::kRva32) out.emplace_back(r.location, r.target);
      }
      return out;
    };
    EXPECT_TRUE(exact(with) == exact(without)) << x86;
    EXPECT_EQ(static_cast<size_t>(std::count_if(with.begin(), with.end(), [](const differ::PeReference& r) {
                return r.kind == ReferenceKind::kDwarfOffset;
              })),
              refs.size())
        << x86;

    auto key = [](const differ::PeReference& r) { return std::pair(r.location, r.target); };
    std::set<std::pair<uint32_t, uint32_t>> intact;
    for (const differ::PeReference& r : refs) intact.insert(key(r));
    const uint32_t second_unit = infos.offset + 4 + Get32(dll, infos.offset);
    for (const char* what : {"cut", "64-bit", "version", "abbrev", "form"}) {
      const Bytes damaged = DamagedDebugInfo(dll, what);
      std::optional<differ::PeImageInfo> d = differ::ReadPeImageInfo(damaged);
      ASSERT_TRUE(d) << what;
      size_t in_first = 0, after_first = 0, found = 0;
      for (const differ::PeReference& r : differ::FindDwarfReferences(*d, damaged, *named)) {
        ++found;
        EXPECT_TRUE(intact.count(key(r))) << x86 << " " << what << ": at " << r.location;
        if (r.location >= infos.offset && r.location < infos.offset + infos.size) {
          ++(r.location < second_unit ? in_first : after_first);
          if (std::string(what) == "cut") {
            EXPECT_LT(r.location, infos.offset + infos.size / 2) << x86;
          }
          if (std::string(what) == "64-bit") {
            EXPECT_LT(r.location, second_unit) << x86;
          }
        }
      }
      EXPECT_LT(found, refs.size()) << x86 << " " << what;
      if (std::string(what) == "version" || std::string(what) == "abbrev") {
        EXPECT_EQ(in_first, 0u) << x86 << " " << what;
        EXPECT_GT(after_first, 0u) << x86 << " " << what;
      }
    }

    // Between the two releases the map names the debug sections and
    // predicts more of the offsets than stay as they were.
    std::optional<differ::BaseAdjustment> plan = differ::PlanBaseAdjustment(dll, DebugDll(2, x86));
    ASSERT_TRUE(plan && plan->images.size() == 1) << x86;
    EXPECT_TRUE(plan->images[0].kinds & differ::KindBit(ReferenceKind::kDwarfOffset)) << x86;
    EXPECT_TRUE(plan->images[0].dwarf == *named) << x86;
    differ::PatchReport report;
    differ::MakePatch(dll, DebugDll(2, x86), nullptr, &report);
    ASSERT_EQ(report.predictions.size(), 1u) << x86;
    const differ::PredictionCounts& c = report.predictions[0][static_cast<size_t>(ReferenceKind::kDwarfOffset)];
    EXPECT_EQ(c.found, refs.size()) << x86;
    EXPECT_GT(c.exact, c.unchanged) << x86;
    EXPECT_GT(c.exact, c.found / 2) << x86;
  }
}

struct Pair {
  const char* name;
  Bytes old_bytes;
  Bytes new_bytes;
  bool executable_patch;  // the transform pays, so gen picks version 3
};

std::vector<Pair> Pairs() {
  const Bytes& p1 = Program(1);
  const Bytes& p2 = Program(2);
  const Bytes stub = StubProgram();
  const Bytes text = ToBytes(std::string(3000, 'a') + "some data between the programs\n");
  Bytes damaged = p2;
  for (size_t k = 0x600; k < 0x600 + 4000; k += 3) damaged[k] ^= 0x5A;  // code
  Bytes cut(p2.begin(), p2.begin() + p2.size() / 2);
  Bytes fake = p2;
  fake[60] = 0xFF;  // the header offset points nowhere
  const Bytes& x1 = Program(1, true);
  const Bytes& x2 = Program(2, true);
  Bytes old_cut(p1.begin(), p1.begin() + p1.size() * 2 / 3);
  const Bytes& d1 = DebugDll(1);
  const Bytes& d2 = DebugDll(2);
  Bytes debug_cut(d2.begin(), d2.begin() + d2.size() * 3 / 4);  // inside its debug sections
  Bytes debug_damaged = d1;
  for (size_t k = d1.size() / 2; k < d1.size() / 2 + 20000; k += 7) debug_damaged[k] ^= 0xC3;
  return {
      Pair{"release", p1, p2, true},
      Pair{"release_x86", x1, x2, true},
      Pair{"debug_dll", d1, d2, true},
      Pair{"debug_dll_x86", DebugDll(1, true), DebugDll(2, true), true},
      Pair{"debug_dll_new_cut_short", d1, debug_cut, false},
      Pair{"debug_dll_old_damaged", debug_damaged, d2, false},
      Pair{"debug_dll_to_stripped", d1, p2, false},
      // Debug information the DWARF parser stops in, on either side.
      Pair{"debug_info_cut_short", DamagedDebugInfo(d1, "cut"), d2, false},
      Pair{"debug_info_64_bit", d1, DamagedDebugInfo(d2, "64-bit"), false},
      Pair{"debug_info_unknown_version", DamagedDebugInfo(d1, "version"), d2, false},
      Pair{"debug_info_abbrev_outside", DamagedDebugInfo(d1, "abbrev"), d2, false},
      Pair{"debug_info_unknown_form", DamagedDebugInfo(DebugDll(1, true), "form"), DebugDll(2, true), false},
      // A relocation table whose blocks claim sizes past the table's end, or
      // whose entries are all of unknown types, in either release.
      Pair{"old_relocations_damaged", DamagedRelocations(p1, 4, 0xFF), p2, false},
      Pair{"new_relocations_damaged", p1, DamagedRelocations(p2, 0, 0xA5), false},
      Pair{"x86_relocations_zeroed", DamagedRelocations(x1, 0, 0), x2, false},
      // Programs that are not releases of each other: another machine, another
      // program.
      Pair{"unrelated_x86_x64", x1, p2, false},
      Pair{"unrelated_stub", stub, p2, false},
      Pair{"old_cut_short", old_cut, p2, false},
      // The same programs in another order, one of them new: each old image
      // still finds its twin.
      Pair{"reordered", Cat({p1, text, stub}), Cat({stub, Noise(5000, 7), text, p2}), true},
      Pair{"damaged_code", p1, damaged, false},
      Pair{"same", p1, p1, false},
      Pair{"new_cut_short", p1, cut, false},
      Pair{"new_not_an_image", p1, fake, false},
      Pair{"old_not_an_image", Noise(40000, 3), p2, false},
      Pair{"empty_old", {}, p2, false},
  };
}

class RoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(RoundTrip, RebuildsTheNewFileExactly) {
  const Pair pair = Pairs()[GetParam()];
  const Bytes patch = differ::MakePatch(pair.old_bytes, pair.new_bytes);
  const Applied a = Apply(patch, pair.old_bytes);
  ASSERT_EQ(a.error, "") << pair.name;
  EXPECT_TRUE(a.rebuilt == pair.new_bytes) << pair.name;
  if (pair.executable_patch) {
    EXPECT_EQ(VersionOf(patch), differ::kExecutableFormatVersion) << pair.name;
    ASSERT_TRUE(a.header.adjustment) << pair.name;
    EXPECT_TRUE(a.header.steps.empty()) << pair.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, RoundTrip, ::testing::Range<size_t>(0, Pairs().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(Pairs()[info.param].name);
                         });

TEST(PeTransform, PairsImagesByContent) {
  const Bytes& p1 = Program(1);
  const Bytes stub = StubProgram();
  const Bytes old_bin = Cat({p1, Noise(777, 4), stub});
  const Bytes new_bin = Cat({stub, Noise(5000, 5), Program(2)});
  std::optional<differ::BaseAdjustment> plan = differ::PlanBaseAdjustment(old_bin, new_bin);
  ASSERT_TRUE(plan);
  const differ::ImageAdjustment* program = nullptr;
  for (const differ::ImageAdjustment& a : plan->images) {
    if (a.offset == 0) program = &a;
  }
  ASSERT_NE(program, nullptr);
  // Code of the old program maps into the new program's code: main() and the
  // functions after the added one moved by the same amount in both. (The
  // alignment's intervals say where the bytes went; the map's, which reach
  // on, may be a byte long.)
  std::optional<differ::PeImageInfo> old_info = differ::ReadPeImageInfo(p1);
  std::optional<differ::PeImageInfo> new_info = differ::ReadPeImageInfo(Program(2));
  ASSERT_TRUE(old_info && new_info);
  uint64_t mapped_code = 0;
  for (const differ::RvaInterval& i : program->aligned_intervals) {
    for (const differ::PeSectionMap& s : new_info->sections) {
      if (s.executable && i.new_rva >= s.rva && i.new_rva - s.rva < s.size) mapped_code += i.length;
    }
  }
  EXPECT_GT(mapped_code, old_info->sections[0].size / 2);

  // Rewriting the old program's references makes most of its bytes equal to
  // the new program's where the map puts them.
  Bytes adjusted = old_bin;
  std::string error;
  ASSERT_TRUE(differ::AdjustBase(*plan, adjusted, &error)) << error;
  auto agreeing = [&](const Bytes& base) {
    uint64_t same = 0;
    for (const differ::RvaInterval& i : program->aligned_intervals) {
      std::optional<uint32_t> from = old_info->OffsetOf(i.old_rva, i.length);
      std::optional<uint32_t> to = new_info->OffsetOf(i.new_rva, i.length);
      if (!from || !to) continue;
      for (uint32_t k = 0; k < i.length; ++k) same += base[*from + k] == Program(2)[*to + k];
    }
    return same;
  };
  EXPECT_GT(agreeing(adjusted), agreeing(old_bin));
}

// The report of a real pair accounts for the whole kept delta: its residual,
// over the new image's sections and the rest, adds up to the delta's
// non-zero differences and new bytes; every prediction count is one of the
// references found.
TEST(PeTransform, ReportAccountsForTheWholeDelta) {
  const Bytes old_bin = Cat({Program(1), Noise(3000, 8)});
  const Bytes new_bin = Cat({Noise(2000, 9), Program(2)});
  differ::PatchReport report;
  const Bytes patch = differ::MakePatch(old_bin, new_bin, nullptr, &report);
  EXPECT_TRUE(patch == differ::MakePatch(old_bin, new_bin));
  differ::PatchHeader header;
  differ::DeltaStreams streams;
  std::string error;
  ASSERT_TRUE(differ::ReadPatch(patch, &header, &streams, &error)) << error;
  ASSERT_EQ(report.new_images.size(), 1u);
  EXPECT_EQ(report.new_images[0].offset, 2000u);
  ASSERT_EQ(report.residual.size(), 2u);
  uint64_t differences = 0, new_bytes = 0;
  for (const auto& places : report.residual) {
    for (const differ::Residual& r : places) {
      differences += r.differences;
      new_bytes += r.new_bytes;
    }
  }
  EXPECT_EQ(differences, streams.diff_values.size());
  EXPECT_EQ(new_bytes, streams.extra.size());
  EXPECT_GE(report.residual[1][0].new_bytes, 1000u);  // the noise before the new image
  ASSERT_TRUE(report.plan);
  ASSERT_EQ(report.predictions.size(), report.plan->images.size());
  EXPECT_EQ(report.plan->images[0].new_offset, 2000u);
  // Calls and exception-table entries of a function that moved are predicted.
  for (ReferenceKind kind : {ReferenceKind::kRel32, ReferenceKind::kRva32}) {
    const auto& c = report.predictions[0][static_cast<size_t>(kind)];
    EXPECT_GT(c.exact, c.found / 2) << static_cast<int>(kind);
  }
  for (const auto& kind : report.predictions[0]) {
    EXPECT_LE(kind.exact, kind.covered);
    EXPECT_LE(kind.unchanged, kind.covered);
    EXPECT_LE(kind.covered, kind.found);
  }
  EXPECT_EQ(report.patch_bytes, patch.size());
  // Plain and adjusted, each with and without the branch filter, the same
  // from the pruned map when pruning leaves something out, and from the map
  // with target moves when some target moves.
  const differ::BaseAdjustment plan = *differ::PlanBaseAdjustment(old_bin, new_bin);
  const bool pruned = differ::PruneBaseAdjustment(plan, old_bin, new_bin).has_value();
  const bool moved = differ::MoveTargets(plan, old_bin, new_bin).has_value();
  EXPECT_EQ(report.candidates.size(), 4u + (pruned ? 2 : 0) + (moved ? 2 : 0));
}

// A map that reaches on predicts what lies after each interval, up to the
// next one or the section's end, by that interval's shift: a map whose
// intervals are cut to half their length predicts, reaching on, exactly what
// the whole map does reaching on, and more than it predicts not reaching on.
// The base it rewrites round-trips like any other (above).
// `base` with the references of its one image rewritten as `a` says.
Bytes Adjusted(const Bytes& base, const differ::ImageAdjustment& a) {
  differ::BaseAdjustment one;
  one.images = {a};
  Bytes adjusted = base;
  std::string error;
  EXPECT_TRUE(differ::AdjustBase(one, adjusted, &error)) << error;
  return adjusted;
}

TEST(PeTransform, MapThatReachesOnPredictsWhatFollowsEachInterval) {
  for (bool x86 : {false, true}) {
    const Bytes& p1 = Program(1, x86);
    const Bytes& p2 = Program(2, x86);
    std::optional<differ::BaseAdjustment> plan = differ::PlanBaseAdjustment(p1, p2);
    ASSERT_TRUE(plan && plan->images.size() == 1) << x86;
    differ::ImageAdjustment whole = plan->images[0];
    whole.kinds |= 0x40;
    differ::ImageAdjustment halved = whole;
    for (differ::RvaInterval& i : halved.intervals) i.length = (i.length + 1) / 2;
    differ::ImageAdjustment halved_plain = halved;
    halved_plain.kinds &= ~0x40;
    std::optional<differ::PeImageInfo> old_info = differ::ReadPeImageInfo(p1);
    std::optional<differ::PeImageInfo> new_info = differ::ReadPeImageInfo(p2);
    auto count = [&](const differ::ImageAdjustment& a) {
      return differ::CountPredictions(*old_info, p1, *new_info, p2, a);
    };
    const auto rel = static_cast<size_t>(ReferenceKind::kRel32);
    const auto reached = count(halved), reference = count(whole), plain = count(halved_plain);
    EXPECT_EQ(reached[rel].covered, reference[rel].covered) << x86;
    EXPECT_EQ(reached[rel].exact, reference[rel].exact) << x86;
    EXPECT_GT(reached[rel].exact, plain[rel].exact) << x86;
    // The two rewrite the base alike.
    auto adjust = [&](const differ::ImageAdjustment& a) { return Adjusted(p1, a); };
    EXPECT_TRUE(adjust(halved) == adjust(whole)) << x86;
    EXPECT_FALSE(adjust(halved) == adjust(halved_plain)) << x86;
  }
}

// The programs and DLLs of both machines are built from two releases of one
// source whose changed functions start where the intervals do not place
// them: the plan moves some targets, each at most once, in order, and with
// the moves more references agree with the new release than without; the
// rewrite uses them.
TEST(PeTransform, TargetMovesPlaceWhatTheIntervalsMiss) {
  for (bool debug : {false, true}) {
    for (bool x86 : {false, true}) {
      const Bytes& p1 = debug ? DebugDll(1, x86) : Program(1, x86);
      const Bytes& p2 = debug ? DebugDll(2, x86) : Program(2, x86);
      const std::string name = std::string(debug ? "debug dll" : "program") + (x86 ? " x86" : " x64");
      std::optional<differ::BaseAdjustment> plan = differ::PlanBaseAdjustment(p1, p2);
      ASSERT_TRUE(plan && plan->images.size() == 1) << name;
      EXPECT_TRUE(plan->images[0].moves.empty()) << name;
      std::optional<differ::BaseAdjustment> with_moves = differ::MoveTargets(*plan, p1, p2);
      ASSERT_TRUE(with_moves && with_moves->images.size() == 1) << name;
      const differ::ImageAdjustment& moved = with_moves->images[0];
      ASSERT_FALSE(moved.moves.empty()) << name;
      EXPECT_TRUE(moved.kinds & 0x400) << name;
      EXPECT_GT(moved.moved_references, 0u) << name;
      for (size_t k = 1; k < moved.moves.size(); ++k) {
        EXPECT_LT(moved.moves[k - 1].old_rva, moved.moves[k].old_rva) << name;
      }
      differ::ImageAdjustment unmoved = moved;
      unmoved.moves.clear();
      unmoved.kinds &= ~0x400;
      std::optional<differ::PeImageInfo> old_info = differ::ReadPeImageInfo(p1);
      std::optional<differ::PeImageInfo> new_info = differ::ReadPeImageInfo(p2);
      auto exact = [&](const differ::ImageAdjustment& a) {
        uint64_t n = 0;
        for (const differ::PredictionCounts& c : differ::CountPredictions(*old_info, p1, *new_info, p2, a)) {
          n += c.exact;
        }
        return n;
      };
      EXPECT_GT(exact(moved), exact(unmoved)) << name;
      auto adjust = [&](const differ::ImageAdjustment& a) { return Adjusted(p1, a); };
      EXPECT_FALSE(adjust(moved) == adjust(unmoved)) << name;
    }
  }
}

// Pairs of files that hold twin images: the programs and DLLs of both
// machines, and images in another order with other bytes between them.
struct PlanCase {
  const char* name;
  Bytes old_bytes;
  Bytes new_bytes;
};
const std::vector<PlanCase>& PlanCases() {
  static const std::vector<PlanCase> cases = {
      {"release", Program(1), Program(2)},
      {"release_x86", Program(1, true), Program(2, true)},
      {"debug_dll", DebugDll(1), DebugDll(2)},
      {"debug_dll_x86", DebugDll(1, true), DebugDll(2, true)},
      {"reordered", Cat({Program(1), StubProgram()}), Cat({StubProgram(), Noise(3000, 11), Program(2)})},
  };
  return cases;
}

// The pruned map, of the plan as planned or with target moves, keeps a part
// of the plan's intervals, drops images left with none, and reads back from
// the patch's bytes as the rewrite that gen made (what apply rebuilds from);
// a file paired with itself has no interval that changes a reference, so
// nothing is left to keep.
TEST(PeTransform, PrunedMapKeepsIntervalsOfThePlan) {
  size_t pruned_cases = 0;
  for (const PlanCase& c : PlanCases()) {
    const std::optional<differ::BaseAdjustment> as_planned = differ::PlanBaseAdjustment(c.old_bytes, c.new_bytes);
    ASSERT_TRUE(as_planned) << c.name;
    // The plan, and the plan with target moves.
    for (const std::optional<differ::BaseAdjustment>& plan :
         {as_planned, differ::MoveTargets(*as_planned, c.old_bytes, c.new_bytes)}) {
      if (!plan) continue;
      const std::optional<differ::BaseAdjustment> pruned = differ::PruneBaseAdjustment(*plan, c.old_bytes, c.new_bytes);
      if (!pruned) continue;
      ++pruned_cases;
      size_t kept = 0, planned = 0;
      for (const differ::ImageAdjustment& a : plan->images) planned += a.intervals.size();
      for (const differ::ImageAdjustment& a : pruned->images) {
        auto twin = std::find_if(plan->images.begin(), plan->images.end(),
                                 [&](const differ::ImageAdjustment& p) { return p.offset == a.offset; });
        ASSERT_NE(twin, plan->images.end()) << c.name;
        // Moves are voted again on the cut map, which may leave an image
        // none; a plan without moves gets none.
        EXPECT_EQ(a.kinds & ~0x400, twin->kinds & ~0x400) << c.name;
        if (twin->moves.empty()) {
          EXPECT_TRUE(a.moves.empty()) << c.name;
        }
        EXPECT_FALSE(a.intervals.empty()) << c.name;
        for (const differ::RvaInterval& i : a.intervals) {
          EXPECT_TRUE(std::any_of(twin->intervals.begin(), twin->intervals.end(), [&](const differ::RvaInterval& t) {
            return t.old_rva == i.old_rva && t.new_rva == i.new_rva && t.length == i.length;
          })) << c.name;
        }
        kept += a.intervals.size();
      }
      EXPECT_LT(kept, planned) << c.name;
      Bytes map;
      differ::WriteBaseAdjustment(*pruned, &map);
      differ::BaseAdjustment read;
      std::string error;
      ASSERT_TRUE(differ::ReadBaseAdjustment(map, c.old_bytes.size(), &read, &error)) << c.name << ": " << error;
      Bytes made = c.old_bytes, rebuilt = c.old_bytes;
      ASSERT_TRUE(differ::AdjustBase(*pruned, made, &error)) << c.name << ": " << error;
      ASSERT_TRUE(differ::AdjustBase(read, rebuilt, &error)) << c.name << ": " << error;
      EXPECT_TRUE(made == rebuilt) << c.name;
    }
  }
  EXPECT_GT(pruned_cases, 0u);
  const Bytes& p1 = Program(1);
  if (std::optional<differ::BaseAdjustment> same = differ::PlanBaseAdjustment(p1, p1)) {
    EXPECT_FALSE(differ::PruneBaseAdjustment(*same, p1, p1));
  }
}

// Gen plans and adjusts in the buffers that hold its base and target rather
// than in copies: the plan is the one copies give, the rewrite the same, and
// the buffers hold their bytes again afterwards, between and around the
// images too.
TEST(PeTransform, PlanAndRewriteInPlaceMatchCopiesAndPutTheBuffersBack) {
  std::vector<PlanCase> cases = PlanCases();
  cases.push_back({"between other bytes", Cat({Noise(700, 12), Program(1), Noise(300, 13), StubProgram(), Noise(90, 14)}),
                   Cat({Noise(500, 15), StubProgram(), Program(2), Noise(2000, 16)})});
  for (const PlanCase& c : cases) {
    const std::optional<differ::BaseAdjustment> copied = differ::PlanBaseAdjustment(c.old_bytes, c.new_bytes);
    ASSERT_TRUE(copied) << c.name;
    Bytes base = c.old_bytes, target = c.new_bytes;
    const std::optional<differ::BaseAdjustment> in_place = differ::PlanBaseAdjustment(base, target, &base, &target);
    ASSERT_TRUE(in_place) << c.name;
    EXPECT_TRUE(base == c.old_bytes) << c.name << ": the base was not put back";
    EXPECT_TRUE(target == c.new_bytes) << c.name << ": the target was not put back";
    ASSERT_EQ(in_place->images.size(), copied->images.size()) << c.name;
    Bytes copied_map, in_place_map;
    differ::WriteBaseAdjustment(*copied, &copied_map);
    differ::WriteBaseAdjustment(*in_place, &in_place_map);
    EXPECT_TRUE(in_place_map == copied_map) << c.name;
    for (size_t k = 0; k < copied->images.size(); ++k) {
      EXPECT_EQ(in_place->images[k].new_offset, copied->images[k].new_offset) << c.name;
      EXPECT_EQ(in_place->images[k].aligned_bytes, copied->images[k].aligned_bytes) << c.name;
      EXPECT_EQ(in_place->images[k].aligned_intervals.size(), copied->images[k].aligned_intervals.size()) << c.name;
    }
    std::string error;
    Bytes adjusted = c.old_bytes;
    ASSERT_TRUE(differ::AdjustBase(*copied, adjusted, &error)) << c.name << ": " << error;
    {
      differ::UndoLog undo(base);
      ASSERT_TRUE(differ::AdjustBase(*copied, base, &error, &undo)) << c.name << ": " << error;
      EXPECT_TRUE(base == adjusted) << c.name << ": the rewrite through the log differs";
      EXPECT_EQ(undo.Changed(), adjusted != c.old_bytes) << c.name;
    }
    EXPECT_TRUE(base == c.old_bytes) << c.name << ": the rewrite was not undone";
  }
}

TEST(PeTransform, AdjustBaseRefusesImagesTheBaseDoesNotHold) {
  const Bytes old_bin = Cat({Program(1), Noise(5000, 6)});
  differ::BaseAdjustment plan = *differ::PlanBaseAdjustment(old_bin, Program(2));
  struct Case {
    const char* name;
    uint64_t offset, size;
  };
  for (const Case& c : {Case{"other offset", 16, Program(1).size()},
                        Case{"other size", 0, Program(1).size() + 100},
                        Case{"beyond the base", old_bin.size() - 10, 100}}) {
    differ::ImageAdjustment bogus = plan.images[0];
    bogus.offset = c.offset;
    bogus.size = c.size;
    // After the real image when it lies beyond it, so that one is checked
    // first and must stay unchanged too.
    differ::BaseAdjustment forged;
    if (c.offset >= plan.images[0].size) forged.images.push_back(plan.images[0]);
    forged.images.push_back(bogus);
    Bytes base = old_bin;
    std::string error;
    EXPECT_FALSE(differ::AdjustBase(forged, base, &error)) << c.name;
    EXPECT_NE(error.find("does not hold"), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(base == old_bin) << c.name << ": the base was changed";
  }
}

// Executable maps as bytes, for the reader.
struct MapWriter {
  Bytes bytes;
  MapWriter& V(uint64_t v) {
    differ::PutVarint(bytes, v);
    return *this;
  }
  MapWriter& S(int64_t v) { return V(differ::ZigZag(v)); }
};

TEST(BaseAdjustmentReader, RefusesForgedMaps) {
  // One image at offset 16, 1000 bytes, image base 0x400000, kinds 0b1110,
  // one interval [0x1000, +0x200) moved by +0x30: the valid map below.
  auto valid = [] { return MapWriter().V(1).V(16).V(1000).V(0x400000).V(0xE).V(1).V(0x1000).V(0x200).S(0x30); };
  differ::BaseAdjustment read;
  std::string error;
  ASSERT_TRUE(differ::ReadBaseAdjustment(valid().bytes, 2000, &read, &error)) << error;
  // Bit 6: the map reaches on.
  ASSERT_TRUE(differ::ReadBaseAdjustment(
      MapWriter().V(1).V(16).V(1000).V(0x400000).V(0x4E).V(1).V(0x1000).V(0x200).S(0x30).bytes, 2000, &read, &error))
      << error;
  EXPECT_EQ(read.images[0].kinds, 0x4E);
  // Bits 7 and 8: data addresses.
  ASSERT_TRUE(differ::ReadBaseAdjustment(
      MapWriter().V(1).V(16).V(1000).V(0x400000).V(0x18E).V(1).V(0x1000).V(0x200).S(0x30).bytes, 2000, &read,
      &error))
      << error;
  EXPECT_EQ(read.images[0].kinds, 0x18E);
  // Bit 9: DWARF offsets, the debug sections named after the intervals
  // (.debug_info the 12th section, .debug_str the 15th).
  ASSERT_TRUE(differ::ReadBaseAdjustment(
      MapWriter().V(1).V(16).V(1000).V(0x400000).V(0x20E).V(1).V(0x1000).V(0x200).S(0x30).V(2).V(0).V(11).V(2).V(14)
          .bytes,
      2000, &read, &error))
      << error;
  EXPECT_EQ(read.images[0].kinds, 0x20E);
  differ::DwarfSections sections;
  sections.index[static_cast<size_t>(differ::DwarfSection::kInfo)] = 11;
  sections.index[static_cast<size_t>(differ::DwarfSection::kStr)] = 14;
  EXPECT_TRUE(read.images[0].dwarf == sections);
  Bytes written;
  differ::WriteBaseAdjustment(read, &written);
  EXPECT_TRUE(written == MapWriter().V(1).V(16).V(1000).V(0x400000).V(0x20E).V(1).V(0x1000).V(0x200).S(0x30).V(2)
                             .V(0).V(11).V(2).V(14).bytes);
  // Bit 10: target moves after the intervals (before the debug sections):
  // 0x1100 -> 0x1150, 0x1110 -> 0x1140, and 0xFFFFFFFF -> 0 at the edges of
  // the 32 bits.
  const Bytes with_moves = MapWriter()
                               .V(1).V(16).V(1000).V(0x400000).V(0x60E).V(1).V(0x1000).V(0x200).S(0x30)
                               .V(3).V(0x1100).S(0x50).V(0x10).S(-0x20).V(0xFFFFFFFFu - 0x1110).S(-0xFFFFFFFFll - 0x30)
                               .V(2).V(0).V(11).V(2).V(14)
                               .bytes;
  ASSERT_TRUE(differ::ReadBaseAdjustment(with_moves, 2000, &read, &error)) << error;
  EXPECT_EQ(read.images[0].kinds, 0x60E);
  ASSERT_EQ(read.images[0].moves.size(), 3u);
  const std::pair<uint32_t, uint32_t> moves[] = {{0x1100, 0x1150}, {0x1110, 0x1140}, {0xFFFFFFFF, 0}};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(read.images[0].moves[k].old_rva, moves[k].first) << k;
    EXPECT_EQ(read.images[0].moves[k].new_rva, moves[k].second) << k;
  }
  EXPECT_TRUE(read.images[0].dwarf == sections);
  written.clear();
  differ::WriteBaseAdjustment(read, &written);
  EXPECT_TRUE(written == with_moves);
  ASSERT_TRUE(differ::ReadBaseAdjustment(valid().bytes, 2000, &read, &error)) << error;
  ASSERT_EQ(read.images.size(), 1u);
  EXPECT_EQ(read.images[0].intervals[0].new_rva, 0x1030u);

  struct Forgery {
    const char* name;
    Bytes bytes;
    const char* fragment;
  };
  Bytes trailing = valid().bytes;
  trailing.push_back(0);
  Bytes truncated = valid().bytes;
  truncated.pop_back();
  const uint64_t top = uint64_t{1} << 32;
  for (const Forgery& f : {
           Forgery{"empty", {}, "truncated"},
           Forgery{"no image", MapWriter().V(0).bytes, "names no executable"},
           Forgery{"more images than bytes", MapWriter().V(1000).V(0).bytes, "truncated"},
           Forgery{"image beyond the old file", MapWriter().V(1).V(1500).V(1000).V(0).V(0).V(0).bytes, "outside"},
           Forgery{"empty image", MapWriter().V(1).V(16).V(0).V(0).V(0).V(0).bytes, "outside"},
           Forgery{"overlapping images",
                   MapWriter().V(2).V(0).V(100).V(0).V(0).V(0).V(50).V(100).V(0).V(0).V(0).bytes, "overlapping"},
           Forgery{"unknown kind", MapWriter().V(1).V(0).V(100).V(0).V(0x800).V(0).bytes, "unknown kind"},
           Forgery{"no target move", MapWriter().V(1).V(0).V(100).V(0).V(0x400).V(0).V(0).bytes, "empty table"},
           Forgery{"more target moves than bytes", MapWriter().V(1).V(0).V(100).V(0).V(0x400).V(0).V(99).bytes,
                   "truncated"},
           Forgery{"target moves cut short",
                   MapWriter().V(1).V(0).V(100).V(0).V(0x400).V(0).V(2).V(16).S(4).V(1).bytes, "truncated"},
           Forgery{"two moves of one target",
                   MapWriter().V(1).V(0).V(100).V(0).V(0x400).V(0).V(2).V(16).S(4).V(0).S(0).bytes, "out of order"},
           Forgery{"target move past 4 GiB",
                   MapWriter().V(1).V(0).V(100).V(0).V(0x400).V(0).V(2).V(top - 1).S(0).V(1).S(0).bytes, "32 bits"},
           Forgery{"target moved below 0", MapWriter().V(1).V(0).V(100).V(0).V(0x400).V(0).V(1).V(16).S(-17).bytes,
                   "32 bits"},
           Forgery{"target moved past 4 GiB",
                   MapWriter().V(1).V(0).V(100).V(0).V(0x400).V(0).V(1).V(16).S(int64_t(top) - 16).bytes, "32 bits"},
           Forgery{"huge target move",
                   MapWriter().V(1).V(0).V(100).V(0).V(0x400).V(0).V(1).V(16).S(INT64_MIN / 2).bytes, "32 bits"},
           Forgery{"no debug section", MapWriter().V(1).V(0).V(100).V(0).V(0x200).V(0).V(0).bytes, "debug sections"},
           Forgery{"more debug sections than there are",
                   MapWriter().V(1).V(0).V(100).V(0).V(0x200).V(0).V(13).bytes, "debug sections"},
           Forgery{"debug sections out of order",
                   MapWriter().V(1).V(0).V(100).V(0).V(0x200).V(0).V(2).V(2).V(1).V(0).V(3).bytes, "debug sections"},
           Forgery{"unknown debug section", MapWriter().V(1).V(0).V(100).V(0).V(0x200).V(0).V(1).V(12).V(1).bytes,
                   "debug sections"},
           Forgery{"debug section index too large",
                   MapWriter().V(1).V(0).V(100).V(0).V(0x200).V(0).V(1).V(0).V(255).bytes, "debug sections"},
           Forgery{"debug sections cut short", MapWriter().V(1).V(0).V(100).V(0).V(0x200).V(0).V(2).V(0).V(1).bytes,
                   "truncated"},
           Forgery{"kind zero", MapWriter().V(1).V(0).V(100).V(0).V(1).V(0).bytes, "unknown kind"},
           Forgery{"more intervals than bytes", MapWriter().V(1).V(0).V(100).V(0).V(0).V(99).bytes, "truncated"},
           Forgery{"empty interval", MapWriter().V(1).V(0).V(100).V(0).V(0).V(1).V(0).V(0).S(0).bytes, "empty interval"},
           Forgery{"interval past 4 GiB", MapWriter().V(1).V(0).V(100).V(0).V(0).V(1).V(top - 16).V(32).S(0).bytes,
                   "32 bits"},
           Forgery{"moved below 0", MapWriter().V(1).V(0).V(100).V(0).V(0).V(1).V(16).V(32).S(-17).bytes, "32 bits"},
           Forgery{"moved past 4 GiB", MapWriter().V(1).V(0).V(100).V(0).V(0).V(1).V(16).V(32).S(int64_t(top)).bytes,
                   "32 bits"},
           Forgery{"huge move", MapWriter().V(1).V(0).V(100).V(0).V(0).V(1).V(16).V(32).S(INT64_MIN / 2).bytes,
                   "32 bits"},
           Forgery{"bytes after the last image", trailing, "bytes after"},
           Forgery{"cut short", truncated, "truncated"},
       }) {
    EXPECT_FALSE(differ::ReadBaseAdjustment(f.bytes, 2000, &read, &error)) << f.name;
    EXPECT_NE(error.find(f.fragment), std::string::npos) << f.name << ": " << error;
  }
}

// A version-3 patch whose executable map (its last stream) is replaced, packed
// and sealed again.
Bytes WithMap(Bytes patch, const Bytes& map) {
  auto get64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | patch[at + i];
    return v;
  };
  auto put64 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) patch[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const size_t entry = 96 + 7 * 16;
  patch.resize(patch.size() - get64(entry + 8));
  Bytes z(ZSTD_compressBound(map.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), map.data(), map.size(), 3));
  z.insert(z.begin(), 0);  // the coder: zstd
  patch.insert(patch.end(), z.begin(), z.end());
  put64(entry, map.size());
  put64(entry + 8, z.size());
  differ_testing::Reseal(patch);
  return patch;
}

TEST(PeTransform, ForgedMapsInPatchesAreRefused) {
  const Bytes& p1 = Program(1);
  const Bytes patch = differ::MakePatch(p1, Program(2));
  ASSERT_EQ(VersionOf(patch), differ::kExecutableFormatVersion);
  // The map gen kept: the one with target moves.
  const Applied intact = Apply(patch, p1);
  ASSERT_TRUE(intact.header.adjustment);
  const differ::BaseAdjustment plan = *intact.header.adjustment;
  Bytes map;
  differ::WriteBaseAdjustment(plan, &map);
  ASSERT_EQ(Apply(WithMap(patch, map), p1).error, "");  // the helper keeps an intact patch intact

  struct Forgery {
    const char* name;
    Bytes map;
    const char* fragment;
  };
  differ::BaseAdjustment moved = plan;
  moved.images[0].offset = 1;
  moved.images[0].size = p1.size() - 1;
  Bytes moved_map;
  differ::WriteBaseAdjustment(moved, &moved_map);
  Bytes trailing = map;
  trailing.push_back(7);
  // The plan's table of target moves, the map's last bytes, replaced: by
  // two moves of one target, or by a move past 4 GiB.
  ASSERT_FALSE(plan.images[0].moves.empty());
  ASSERT_FALSE(plan.images[0].kinds & 0x200);  // no debug sections after the moves
  differ::BaseAdjustment one_move = plan;
  one_move.images[0].moves = {{0x10, 0x20}};
  Bytes moves_replaced;
  differ::WriteBaseAdjustment(one_move, &moves_replaced);
  moves_replaced.resize(moves_replaced.size() - 3);  // 1, 0x10, zigzag(0x10)
  auto with_moves = [&](const MapWriter& moves) { return Cat({moves_replaced, moves.bytes}); };
  for (const Forgery& f : {Forgery{"no executable at the offset", moved_map, "does not hold"},
                           Forgery{"bytes after the map", trailing, "bytes after its last executable"},
                           Forgery{"empty map", {}, "executable map is truncated"},
                           Forgery{"target moves overlapping", with_moves(MapWriter().V(2).V(0x1000).S(4).V(0).S(4)),
                                   "out of order"},
                           Forgery{"target moves past 4 GiB",
                                   with_moves(MapWriter().V(2).V(0x1000).S(4).V(uint64_t{1} << 32).S(0)), "32 bits"},
                           Forgery{"target moved below 0", with_moves(MapWriter().V(1).V(0x1000).S(-0x1001)),
                                   "32 bits"}}) {
    const Applied a = Apply(WithMap(patch, f.map), p1);
    EXPECT_TRUE(a.rebuilt.empty()) << f.name;
    EXPECT_NE(a.error.find(f.fragment), std::string::npos) << f.name << ": " << a.error;
  }
  // A well-formed map that predicts differently gives the new file or a
  // failure: with no interval nothing is adjusted, the delta no longer fits
  // and the rebuilt file's digest says so.
  differ::BaseAdjustment empty = plan;
  empty.images[0].intervals.clear();
  Bytes empty_map;
  differ::WriteBaseAdjustment(empty, &empty_map);
  const Applied a = Apply(WithMap(patch, empty_map), p1);
  EXPECT_NE(a.error.find("does not have the digest the patch names"), std::string::npos) << a.error;
}

}  // namespace
