// The section offsets of the DWARF debugging information an unstripped
// MinGW-built image carries in its ".debug_*" sections (DWARF 2 to 5, the
// 32-bit format). Between two builds most bytes of those sections change
// only because something before the place they name grew: a string added to
// .debug_str moves every later string, so every DW_FORM_strp after it
// changes. The debug sections have RVAs of their own, so each such field is
// a reference to an RVA, counted from the start of a section (or, for
// DW_FORM_ref4, of the field's unit), and the transform predicts it as it
// predicts the other references (pe_references.h).
//
// The fields found:
//   .debug_info    each unit header's debug_abbrev_offset and (type units)
//                  type_offset; every attribute of the forms strp,
//                  line_strp, ref4, ref_addr and, where the attribute says
//                  what it points into, sec_offset (stmt_list, ranges, the
//                  location lists, macros);
//   .debug_aranges each set's debug_info_offset;
//   .debug_line    the line_strp and strp fields of DWARF 5 headers;
//   .debug_frame   each FDE's CIE pointer.
// Addresses (DW_FORM_addr and the like) are data addresses, found as such.
// A unit the parser does not understand (another version, the 64-bit
// format, an unknown form or abbreviation, a field running past its unit) is
// left from there on as it stands: the delta carries whatever changed in it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/differ/pe_references.h"

namespace differ {

// What a debug section holds, as its name says.
enum class DwarfSection : uint8_t {
  kInfo,      // .debug_info
  kAbbrev,    // .debug_abbrev
  kStr,       // .debug_str
  kLineStr,   // .debug_line_str
  kLine,      // .debug_line
  kAranges,   // .debug_aranges
  kFrame,     // .debug_frame
  kRngLists,  // .debug_rnglists
  kLocLists,  // .debug_loclists
  kRanges,    // .debug_ranges
  kLoc,       // .debug_loc
  kMacro,     // .debug_macro
};
inline constexpr size_t kDwarfSectionCount = 12;
inline constexpr uint8_t kNoSection = 0xFF;

// Per DwarfSection the index of the section in the image's section table,
// or kNoSection.
struct DwarfSections {
  std::array<uint8_t, kDwarfSectionCount> index;
  DwarfSections() { index.fill(kNoSection); }
  bool operator==(const DwarfSections&) const = default;
};

// The debug sections of `image`, by name. `from_image` holds the image and
// what follows it in its file: the names longer than 8 bytes (all but none
// of them) are "/N", offset N of the COFF string table, which the linker
// puts after the image's sections. Nothing when no section is named
// .debug_info or the string table is not there.
std::optional<DwarfSections> NameDwarfSections(const PeImageInfo& image, std::span<const uint8_t> from_image);

// The DWARF section offsets in `bytes` (the image's `size` bytes), as
// references of kind kDwarfOffset (DwarfBase gives the RVA each counts from),
// sorted by location, none overlapping. Indices of `sections` outside the
// section table, and sections not wholly in `bytes`, are taken as absent.
std::vector<PeReference> FindDwarfReferences(const PeImageInfo& image, std::span<const uint8_t> bytes,
                                             const DwarfSections& sections);

}  // namespace differ
