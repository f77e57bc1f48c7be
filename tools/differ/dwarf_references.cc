/*
 * Collects the 4-byte fields in a PE image's DWARF sections that hold offsets into DWARF sections,
 * each as the field's file offset and the RVA it points at. NameDwarfSections first finds which
 * image section carries which DWARF name; FindDwarfReferences hands those indices to a Finder,
 * which makes one pass per kind of referring section. The passes append to one shared list, sorted
 * by location at the end. The pass over .debug_info needs the abbreviation tables, since entries
 * do not say how long their values are. Damaged or unknown data ends the reading of its unit or
 * section, and the references noted before that point are kept.
 */
#include "tools/differ/dwarf_references.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/pe_image.h"

namespace differ {
namespace {

// COFF header fields after "PE\0\0": PointerToSymbolTable and
// NumberOfSymbols; each symbol takes 18 bytes, the string table follows.
constexpr size_t kSymbolTableField = 4 + 8;
constexpr uint32_t kSymbolSize = 18;
// Unit lengths from here on name the 64-bit format or are reserved.
constexpr uint32_t kReservedLength = 0xFFFFFFF0;

// Forms (DWARF 5, 7.5.6) and the attributes whose sec_offset says where it
// points (7.5.4).
enum Form : uint64_t {
  kFormAddr = 0x01, kFormBlock2 = 0x03, kFormBlock4 = 0x04, kFormData2 = 0x05, kFormData4 = 0x06,
  kFormData8 = 0x07, kFormString = 0x08, kFormBlock = 0x09, kFormBlock1 = 0x0a, kFormData1 = 0x0b,
  kFormFlag = 0x0c, kFormSdata = 0x0d, kFormStrp = 0x0e, kFormUdata = 0x0f, kFormRefAddr = 0x10,
  kFormRef1 = 0x11, kFormRef2 = 0x12, kFormRef4 = 0x13, kFormRef8 = 0x14, kFormRefUdata = 0x15,
  kFormIndirect = 0x16, kFormSecOffset = 0x17, kFormExprloc = 0x18, kFormFlagPresent = 0x19,
  kFormStrx = 0x1a, kFormAddrx = 0x1b, kFormRefSup4 = 0x1c, kFormStrpSup = 0x1d, kFormData16 = 0x1e,
  kFormLineStrp = 0x1f, kFormRefSig8 = 0x20, kFormImplicitConst = 0x21, kFormLoclistx = 0x22,
  kFormRnglistx = 0x23, kFormRefSup8 = 0x24, kFormStrx1 = 0x25, kFormStrx4 = 0x28, kFormAddrx1 = 0x29,
  kFormAddrx4 = 0x2c,
  // GNU extensions for split and supplementary files: indices and offsets
  // into other files, skipped.
  kFormGnuAddrIndex = 0x1f01, kFormGnuStrIndex = 0x1f02, kFormGnuRefAlt = 0x1f20, kFormGnuStrpAlt = 0x1f21,
};

// The section a sec_offset of attribute `attribute` points into, in a unit
// of `version`; nothing for the others (bases of index tables, vendor
// attributes), whose fields are left as they are.
std::optional<DwarfSection> SecOffsetTarget(uint64_t attribute, unsigned version) {
  // DWARF 5 moved range and location lists to new sections, so the same attribute leads to
  // .debug_ranges in a version 4 unit and to .debug_rnglists in a version 5 one.
  const bool v5 = version >= 5;
  switch (attribute) {
    case 0x10:  // stmt_list
      return DwarfSection::kLine;
    case 0x55:  // ranges
    case 0x2c:  // start_scope
      return v5 ? DwarfSection::kRngLists : DwarfSection::kRanges;
    case 0x02:    // location
    case 0x19:    // string_length
    case 0x2a:    // return_addr
    case 0x38:    // data_member_location
    case 0x40:    // frame_base
    case 0x46:    // segment
    case 0x48:    // static_link
    case 0x4a:    // use_location
    case 0x4d:    // vtable_elem_location
    case 0x2137:  // GNU_locviews: view pairs in the location lists
      return v5 ? DwarfSection::kLocLists : DwarfSection::kLoc;
    case 0x79:    // macros
    case 0x2119:  // GNU_macros
      return DwarfSection::kMacro;
    default:
      return std::nullopt;
  }
}

// A bounded little-endian reader; any read past `end` sets `ok` false.
struct Reader {
  // The whole section, not just the unit, so that `pos` counts from the section's start and can be
  // handed to Add as a location unchanged.
  std::span<const uint8_t> data;
  size_t pos = 0;
  size_t end = 0;
  // Once false it stays false: later reads give 0 and do not move, so a caller can make several
  // reads and test `ok` once before using the values.
  bool ok = true;

  bool Has(size_t n) {
    // The subtraction cannot wrap while pos <= end, whereas pos + n could overflow for a large n.
    // Whoever lowers `end` has to keep it at or above `pos`.
    if (!ok || n > end - pos) ok = false;
    return ok;
  }
  uint64_t Fixed(size_t n) {
    if (!Has(n)) return 0;
    uint64_t v = 0;
    // Goes from the highest byte down, so the bytes 34 12 give 0x1234. `n` may be at most 8, or
    // the upper bytes are shifted out.
    for (size_t k = n; k-- > 0;) v = v << 8 | data[pos + k];
    pos += n;
    return v;
  }
  void Skip(uint64_t n) {
    // `n` is often a length taken from the data, so it is compared as 64 bits before it is
    // narrowed to size_t.
    if (!ok || n > end - pos) {
      ok = false;
      return;
    }
    pos += static_cast<size_t>(n);
  }
  uint64_t Uleb() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (!Has(1)) return 0;
      const uint8_t b = data[pos++];
      // Seven bits per byte, lowest group first: E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14)
      // = 624485. The test keeps the shift below 64, as a wider one is undefined.
      if (shift < 64) v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
      // Reached by an eleventh byte that still asks for another (shift 70). Giving up here bounds
      // the work on a long run of continuation bytes.
      if (shift > 63) {
        ok = false;
        return 0;
      }
    }
  }
  void SkipString() {
    const void* nul = ok && pos < end ? std::memchr(data.data() + pos, 0, end - pos) : nullptr;
    if (!nul) {
      ok = false;
      return;
    }
    pos = static_cast<const uint8_t*>(nul) - data.data() + 1;
  }
};

// The tag and the children flag are not kept: entries are read one after another without following
// the tree, so only the forms matter, in their order.
struct Abbreviation {
  std::vector<std::pair<uint64_t, uint64_t>> specs;  // attribute, form
};
using AbbreviationTable = std::unordered_map<uint64_t, Abbreviation>;

// The abbreviation table at `offset` of .debug_abbrev; nothing when it is
// damaged.
std::optional<AbbreviationTable> ReadAbbreviations(std::span<const uint8_t> abbrev, uint64_t offset) {
  if (offset >= abbrev.size()) return std::nullopt;
  Reader r{abbrev, static_cast<size_t>(offset), abbrev.size()};
  AbbreviationTable table;
  while (r.ok) {
    const uint64_t code = r.Uleb();
    if (!r.ok) return std::nullopt;
    // Code 0 ends the table, and this is the only successful way out; running into the end of the
    // section first counts as damage.
    if (code == 0) return table;
    Abbreviation a;
    r.Uleb();      // tag
    r.Fixed(1);    // children
    while (r.ok) {
      const uint64_t attribute = r.Uleb();
      const uint64_t form = r.Uleb();
      if (attribute == 0 && form == 0) break;
      // The constant is a signed LEB128, but signed and unsigned ones end alike, at the first byte
      // without the top bit, so Uleb steps over it correctly.
      if (form == kFormImplicitConst) r.Uleb();  // the value, in the table
      a.specs.emplace_back(attribute, form);
    }
    if (!r.ok) return std::nullopt;
    // emplace keeps the first declaration when a code occurs twice.
    table.emplace(code, std::move(a));
  }
  return std::nullopt;
}

// One debug section's bytes and RVA, when the image has it whole.
struct Section {
  std::span<const uint8_t> bytes;
  uint32_t offset = 0;  // in the image
  uint32_t rva = 0;
  bool present = false;
};

// Good for a single Find, which moves the result out. The sections only view the caller's bytes,
// so these must outlive the Finder.
class Finder {
 public:
  Finder(const PeImageInfo& image, std::span<const uint8_t> bytes, const DwarfSections& sections) {
    for (size_t k = 0; k < kDwarfSectionCount; ++k) {
      const uint8_t i = sections.index[k];
      // An index past the image's sections leaves the entry with `present` false; the passes skip
      // such a section and Add drops references into it.
      if (i >= image.sections.size()) continue;
      const PeSectionMap& s = image.sections[i];
      if (s.executable || uint64_t{s.offset} + s.size > bytes.size()) continue;
      sections_[k] = {bytes.subspan(s.offset, s.size), s.offset, s.rva, true};
    }
  }

  std::vector<PeReference> Find() {
    Info();
    Aranges();
    Line();
    Frame();
    // The passes run by kind of section, which need not be the order of the sections in the file.
    std::sort(out_.begin(), out_.end(),
              [](const PeReference& a, const PeReference& b) { return a.location < b.location; });
    // out_ is a member, so without the move the return would copy the whole list.
    return std::move(out_);
  }

 private:
  const Section& Of(DwarfSection s) const { return sections_[static_cast<size_t>(s)]; }

  // Calls `unit(r, start)` for each unit of `section` (a 4-byte length, then
  // that many bytes), `r` bounded by the unit and past its length; stops at
  // a length of the 64-bit format or one past the section.
  template <typename Unit>
  static void ForEachUnit(const Section& section, Unit unit) {
    size_t pos = 0;
    while (section.bytes.size() - pos >= 4) {
      Reader r{section.bytes, pos, section.bytes.size()};
      const uint64_t length = r.Fixed(4);
      // The remaining size has the 4 length bytes taken off first, which the loop condition
      // guarantees are there. Nothing after a bad length can be located, so the walk of this
      // section ends.
      if (length >= kReservedLength || length > section.bytes.size() - pos - 4) return;
      r.end = pos + 4 + static_cast<size_t>(length);
      const size_t start = pos;
      // Set before the call, so the next unit is found from the length alone, however far `unit`
      // got. Even a length of 0 moves on by 4 bytes, so the loop ends.
      pos = r.end;
      unit(r, start);
    }
  }

  // The 4-byte field at `at` of `in` holds offset `value` of `into`, counted
  // from `base` of it (its start, or a unit's start).
  void Add(const Section& in, size_t at, DwarfSection into, uint64_t value, uint64_t base = 0) {
    const Section& to = Of(into);
    // The sum is made in 64 bits and an offset equal to the section's size is already outside. A
    // field that fails this is left out without stopping the reading of its unit.
    if (!to.present || base + value >= to.bytes.size()) return;
    // The location is a file offset, the target an RVA. With the section at file offset 0x600, the
    // field at 0x10, the target section at RVA 0x9000, base 0x100 and value 0x20, the pair is
    // 0x610 and 0x9120.
    out_.push_back({static_cast<uint32_t>(in.offset + at), static_cast<uint32_t>(to.rva + base + value),
                    ReferenceKind::kDwarfOffset, 0});
  }

  // Reads the attribute value of `form` at `r`, noting the offsets it holds.
  // False when the form is unknown (the unit cannot be read on).
  bool Value(Reader& r, uint64_t attribute, uint64_t form, unsigned version, unsigned address_size,
             size_t unit_start, int depth = 0) {
    // Offsets are noted as fields of .debug_info whatever section `r` reads, so for another
    // section only forms that note nothing may be passed in.
    const Section& info = Of(DwarfSection::kInfo);
    // Taken before the read, because the reference is located at the field's first byte.
    const size_t at = r.pos;
    switch (form) {
      case kFormFlagPresent:
      case kFormImplicitConst:
        // The value lives in the abbreviation table, so the entry has no bytes for it.
        return true;
      case kFormAddr:
        r.Skip(address_size);
        return true;
      case kFormData1:
      case kFormRef1:
      case kFormFlag:
      case kFormStrx1:
      case kFormAddrx1:
        r.Skip(1);
        return true;
      case kFormData2:
      case kFormRef2:
      case kFormStrx1 + 1:
      case kFormAddrx1 + 1:
        r.Skip(2);
        return true;
      // The enum names only the ends of each run: 0x25 to 0x28 are indices of 1, 2, 3 and 4 bytes,
      // and 0x29 to 0x2c likewise.
      case kFormStrx1 + 2:
      case kFormAddrx1 + 2:
        r.Skip(3);
        return true;
      case kFormData4:
      case kFormStrx4:
      case kFormAddrx4:
      case kFormRefSup4:
      case kFormStrpSup:
      case kFormGnuRefAlt:
      case kFormGnuStrpAlt:
        r.Skip(4);
        return true;
      case kFormData8:
      case kFormRef8:
      case kFormRefSig8:
      case kFormRefSup8:
        r.Skip(8);
        return true;
      case kFormData16:
        r.Skip(16);
        return true;
      case kFormSdata:
      case kFormUdata:
      case kFormRefUdata:
      case kFormStrx:
      case kFormAddrx:
      case kFormLoclistx:
      case kFormRnglistx:
      case kFormGnuAddrIndex:
      case kFormGnuStrIndex:
        r.Uleb();
        return true;
      case kFormString:
        r.SkipString();
        return true;
      case kFormBlock1:
        // If the length itself cannot be read, Fixed gives 0 and Skip leaves `ok` false. True is
        // still returned, since the form is known; the caller tests `ok` as well.
        r.Skip(r.Fixed(1));
        return true;
      case kFormBlock2:
        r.Skip(r.Fixed(2));
        return true;
      case kFormBlock4:
        r.Skip(r.Fixed(4));
        return true;
      case kFormBlock:
      case kFormExprloc:
        r.Skip(r.Uleb());
        return true;
      case kFormStrp: {
        const uint64_t v = r.Fixed(4);
        if (r.ok) Add(info, at, DwarfSection::kStr, v);
        return true;
      }
      case kFormLineStrp: {
        const uint64_t v = r.Fixed(4);
        if (r.ok) Add(info, at, DwarfSection::kLineStr, v);
        return true;
      }
      case kFormRef4: {
        const uint64_t v = r.Fixed(4);
        // Counted from the unit's length field, so the bound is the unit's full size: in a unit at
        // 0x100, the value 0x2a means offset 0x12a of .debug_info.
        if (r.ok && v < r.end - unit_start) Add(info, at, DwarfSection::kInfo, v, unit_start);
        return true;
      }
      case kFormRefAddr: {
        // An address-sized offset in DWARF 2, a 4-byte one since.
        if (version <= 2 && address_size != 4) {
          r.Skip(address_size);
          return true;
        }
        const uint64_t v = r.Fixed(4);
        if (r.ok) Add(info, at, DwarfSection::kInfo, v);
        return true;
      }
      case kFormSecOffset: {
        const uint64_t v = r.Fixed(4);
        // The four bytes are consumed even when the attribute has no known target, or the
        // following values would be read from the wrong place.
        if (std::optional<DwarfSection> to = SecOffsetTarget(attribute, version); r.ok && to) Add(info, at, *to, v);
        return true;
      }
      case kFormIndirect: {
        const uint64_t actual = r.Uleb();
        // The real form stands in the entry just before the value. A second indirection is
        // refused, which bounds the recursion, and so is an implicit constant, whose value would
        // have to be in the abbreviation.
        if (!r.ok || depth > 0 || actual == kFormIndirect || actual == kFormImplicitConst) return false;
        return Value(r, attribute, actual, version, address_size, unit_start, depth + 1);
      }
      default:
        return false;
    }
  }

  void Info() {
    const Section& info = Of(DwarfSection::kInfo);
    const Section& abbrev = Of(DwarfSection::kAbbrev);
    if (!info.present || !abbrev.present) return;
    // Units may share an abbreviation table, so each offset is parsed once; a damaged table is
    // remembered too, as nullopt.
    std::unordered_map<uint64_t, std::optional<AbbreviationTable>> tables;
    ForEachUnit(info, [&](Reader& r, size_t unit_start) {
      const auto version = static_cast<unsigned>(r.Fixed(2));
      // Only this unit is given up; ForEachUnit goes on with the next.
      if (version < 2 || version > 5) return;
      unsigned address_size = 0;
      size_t abbrev_at = 0;
      uint64_t abbrev_offset = 0;
      if (version == 5) {
        const uint64_t unit_type = r.Fixed(1);
        address_size = static_cast<unsigned>(r.Fixed(1));
        abbrev_at = r.pos;
        abbrev_offset = r.Fixed(4);
        if (unit_type == 2 || unit_type == 6) {  // type units: signature, type offset
          r.Skip(8);
          const size_t type_at = r.pos;
          const uint64_t type_offset = r.Fixed(4);
          if (r.ok && type_offset < r.end - unit_start) Add(info, type_at, DwarfSection::kInfo, type_offset, unit_start);
        } else if (unit_type == 4 || unit_type == 5) {  // skeleton and split units: the dwo id
          r.Skip(8);
        } else if (unit_type != 1 && unit_type != 3) {
          return;
        }
      } else {
        // Up to version 4 the abbreviation offset comes before the address size; version 5 has
        // them the other way round, after a unit type.
        abbrev_at = r.pos;
        abbrev_offset = r.Fixed(4);
        address_size = static_cast<unsigned>(r.Fixed(1));
      }
      if (!r.ok) return;
      Add(info, abbrev_at, DwarfSection::kAbbrev, abbrev_offset);
      auto [it, fresh] = tables.try_emplace(abbrev_offset);
      if (fresh) it->second = ReadAbbreviations(abbrev.bytes, abbrev_offset);
      if (!it->second) return;
      const AbbreviationTable& table = *it->second;
      while (r.ok && r.pos < r.end) {
        const uint64_t code = r.Uleb();
        // A zero code closes a list of siblings or is padding, and has no values. A failed read
        // gives 0 as well, and the loop condition then ends the unit.
        if (code == 0) continue;
        auto a = table.find(code);
        // Without the abbreviation the entry's length is unknown, so the rest of the unit cannot
        // be read.
        if (a == table.end()) break;
        bool known = true;
        for (const auto& [attribute, form] : a->second.specs) {
          known = Value(r, attribute, form, version, address_size, unit_start) && r.ok;
          if (!known) break;
        }
        if (!known) break;
      }
    });
  }

  void Aranges() {
    const Section& aranges = Of(DwarfSection::kAranges);
    if (!aranges.present) return;
    ForEachUnit(aranges, [&](Reader& r, size_t) {
      const uint64_t version = r.Fixed(2);
      const size_t at = r.pos;
      const uint64_t offset = r.Fixed(4);
      // The version of this table is its own and stays 2 across DWARF versions, unlike the version
      // of the units it describes.
      if (r.ok && version == 2) Add(aranges, at, DwarfSection::kInfo, offset);
    });
  }

  // The string offsets of the directory and file tables of DWARF 5 line
  // program headers.
  void Line() {
    const Section& line = Of(DwarfSection::kLine);
    if (!line.present) return;
    ForEachUnit(line, [&](Reader& r, size_t) {
      if (r.Fixed(2) != 5) return;
      const auto address_size = static_cast<unsigned>(r.Fixed(1));
      r.Skip(1);  // segment selector size
      const uint64_t header_length = r.Fixed(4);
      if (!r.ok || header_length > r.end - r.pos) return;
      // Narrowed to the header, so that a wrong count cannot read on into the line program.
      r.end = r.pos + static_cast<size_t>(header_length);
      r.Skip(6);  // instruction length, ops per instruction, is_stmt, line base and range, ...
      const uint64_t opcode_base = r.Fixed(1);
      if (opcode_base > 0) r.Skip(opcode_base - 1);
      for (int table = 0; table < 2 && r.ok; ++table) {  // directories, then files
        const uint64_t formats = r.Fixed(1);
        std::vector<std::pair<uint64_t, uint64_t>> specs;
        for (uint64_t k = 0; k < formats && r.ok; ++k) {
          const uint64_t content = r.Uleb();
          specs.emplace_back(content, r.Uleb());
        }
        const uint64_t count = r.Uleb();
        bool known = true;
        for (uint64_t n = 0; n < count && r.ok && known; ++n) {
          for (const auto& [content, form] : specs) {
            const size_t at = r.pos;
            // These two are handled here and not by Value, which would place the field in
            // .debug_info.
            if (form == kFormLineStrp || form == kFormStrp) {
              const uint64_t v = r.Fixed(4);
              if (r.ok) Add(line, at, form == kFormLineStrp ? DwarfSection::kLineStr : DwarfSection::kStr, v);
            } else if (form == kFormString || form == kFormUdata || form == kFormData1 || form == kFormData2 ||
                       form == kFormData4 || form == kFormData8 || form == kFormData16 || form == kFormBlock ||
                       form == kFormStrx || (form >= kFormStrx1 && form <= kFormStrx4)) {
              // The forms let through are ones for which Value only moves the reader, so the zero
              // attribute and unit start go unused.
              known = Value(r, 0, form, 5, address_size, 0);
            } else {
              known = false;
            }
            if (!known || !r.ok) break;
          }
        }
        if (!known) break;
      }
    });
  }

  // The CIE pointers of .debug_frame's FDEs: offsets of their CIE.
  void Frame() {
    const Section& frame = Of(DwarfSection::kFrame);
    if (!frame.present) return;
    ForEachUnit(frame, [&](Reader& r, size_t) {
      const size_t at = r.pos;
      const uint64_t cie = r.Fixed(4);
      // All ones marks a CIE, which refers to nothing; in any other entry this field is the offset
      // of its CIE from the section's start.
      if (r.ok && cie != 0xFFFFFFFF) Add(frame, at, DwarfSection::kFrame, cie);
    });
  }

  std::array<Section, kDwarfSectionCount> sections_;
  std::vector<PeReference> out_;
};

}  // namespace

// Gives nothing when the bytes do not parse as a PE image or no section is named .debug_info. The
// indices count along image.sections, so `image` has to describe the same sections in the same
// order.
std::optional<DwarfSections> NameDwarfSections(const PeImageInfo& image, std::span<const uint8_t> from_image) {
  std::optional<platform::PeImage> pe = platform::PeImage::Parse(from_image);
  if (!pe) return std::nullopt;
  const size_t field = pe->nt_headers_offset() + kSymbolTableField;
  if (field + 8 > from_image.size()) return std::nullopt;
  auto get32 = [&](size_t at) {
    return uint32_t{from_image[at]} | uint32_t{from_image[at + 1]} << 8 | uint32_t{from_image[at + 2]} << 16 |
           uint32_t{from_image[at + 3]} << 24;
  };
  // The string table begins right after the last symbol: a symbol table at 0x1000 with 10 symbols
  // puts it at 0x1000 + 180 = 0x10B4. Computed in 64 bits, as the product can exceed 32.
  const uint64_t strings = uint64_t{get32(field)} + uint64_t{get32(field + 4)} * kSymbolSize;
  const bool has_strings = get32(field) != 0 && strings + 4 <= from_image.size();
  // The table starts with its own size, cut here to what the file holds. Without a table the size
  // is 0, and every name that needs it is skipped below.
  const uint64_t strings_size = has_strings ? std::min<uint64_t>(get32(strings), from_image.size() - strings) : 0;
  // The order must be that of DwarfSection's values, because Finder looks a section up by the enum
  // value as an index.
  static constexpr std::array<std::string_view, kDwarfSectionCount> kNames = {
      ".debug_info",     ".debug_abbrev",   ".debug_str",    ".debug_line_str", ".debug_line", ".debug_aranges",
      ".debug_frame",    ".debug_rnglists", ".debug_loclists", ".debug_ranges",  ".debug_loc",  ".debug_macro"};
  DwarfSections out;
  const auto& sections = pe->sections();
  for (size_t i = 0; i < sections.size() && i < image.sections.size(); ++i) {
    std::string_view name = sections[i].name;
    // A section header has room for 8 characters, so a longer name is stored as a slash and its
    // decimal offset in the string table: "/4" is the first string after the size field.
    if (name.size() > 1 && name[0] == '/') {
      uint64_t at = 0;
      for (char c : name.substr(1)) {
        if (c < '0' || c > '9') {
          // Larger than any table size, so a name that is not a plain number fails the bound below
          // and the section is passed over.
          at = UINT64_MAX;
          break;
        }
        at = at * 10 + static_cast<uint64_t>(c - '0');
      }
      if (at >= strings_size) continue;
      const auto* text = reinterpret_cast<const char*>(from_image.data() + strings + at);
      const size_t left = static_cast<size_t>(strings_size - at);
      // The search stops at the table's end, so a last string without its terminator is cut there.
      name = std::string_view(text, std::find(text, text + left, '\0') - text);
    }
    for (size_t k = 0; k < kDwarfSectionCount; ++k) {
      // When two sections have the same name, the first one counts.
      if (name == kNames[k] && out.index[k] == kNoSection) out.index[k] = static_cast<uint8_t>(i);
    }
  }
  if (out.index[static_cast<size_t>(DwarfSection::kInfo)] == kNoSection) return std::nullopt;
  return out;
}

std::vector<PeReference> FindDwarfReferences(const PeImageInfo& image, std::span<const uint8_t> bytes,
                                             const DwarfSections& sections) {
  return Finder(image, bytes, sections).Find();
}

}  // namespace differ
