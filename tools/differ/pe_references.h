// The Windows programs and libraries inside a file (PE32 for x86, PE32+ for
// x86-64), found by their headers wherever they lie, and the references in
// them: the places that hold the address of another place of the image.
//
//   absolute: the locations the base relocation table names (32-bit
//             HIGHLOW in PE32, 64-bit DIR64 in PE32+), holding
//             image base + target;
//   relative: the rel32 operands of near calls, jumps and conditional jumps
//             and, in x86-64 code, RIP-relative disp32 operands, found by
//             decoding the executable sections from their starts
//             (x86_decoder.h), holding target - end of the instruction;
//   rva:      the begin, end and unwind-information fields of the x86-64
//             exception table, holding target;
//   data rva: in x86-64 images, every 4-byte aligned value of a data section
//             that names an RVA inside the image (the tables of C++
//             exception handling hold RVAs, for example); many of them are
//             mere numbers, so their use is decided per image
//             (pe_transform.h);
//   data address: on request, any value of the image's address width, at
//             any offset of a data section, that is the image base plus an
//             RVA inside the image, where no other reference is: the
//             addresses of unstripped debug information (DWARF's code
//             addresses, line tables, frame tables) and of images without a
//             base relocation table, which nothing else names.
//   dwarf offset: on request, the section offsets of the DWARF debugging
//             information (dwarf_references.h), holding target - base (the
//             start of the section, or of the unit, the offset counts from;
//             DwarfBase).
//
// A reference is kept only when its target lies inside one of the image's
// sections; a relative operand that overlaps an absolute one is data the
// decoder misread and is dropped, as is any reference overlapping a previous
// one. Everything here depends only on the bytes of the image, so the same
// bytes give the same references on every build.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/pe_image.h"

namespace differ {

enum class ReferenceKind : uint8_t {
  kAbs32 = 1,
  kAbs64 = 2,
  kRel32 = 3,
  kRva32 = 4,
  kDataRva32 = 5,
  kDataAbs32 = 6,
  kDataAbs64 = 7,
  kDwarfOffset = 8,
};
inline constexpr uint8_t kReferenceKindCount = 9;

struct DwarfSections;

struct PeReference {
  uint32_t location = 0;  // offset of the field in the image
  uint32_t target = 0;    // RVA the field points to
  ReferenceKind kind = ReferenceKind::kAbs32;
  // Relative references: bytes of the instruction after the 4-byte field,
  // since the displacement counts from the end of the instruction.
  uint8_t tail = 0;
};

struct PeSectionMap {
  uint32_t rva = 0;
  uint32_t offset = 0;  // in the image
  uint32_t size = 0;    // bytes backed by the file
  uint32_t virtual_size = 0;
  bool executable = false;
};

// One image found in a file.
struct PeImageInfo {
  uint64_t offset = 0;  // in the file searched
  uint64_t size = 0;    // headers and section data (no overlay)
  bool x64 = false;
  uint64_t image_base = 0;
  std::vector<PeSectionMap> sections;

  // The RVA of image offset `offset`, or nothing when no section or the
  // headers hold it.
  std::optional<uint32_t> RvaOf(uint32_t offset) const;
  // The image offset of `rva` with `size` bytes after it in the same section.
  std::optional<uint32_t> OffsetOf(uint32_t rva, uint32_t size) const;
  // Whether `rva` lies inside a section's virtual extent.
  bool Contains(uint32_t rva) const;
};

// Reads an x86 PE32 or x86-64 PE32+ image at the start of `data`: all of its
// headers and section data must lie inside `data`, and it has 1 to 96
// sections (as the Windows loader requires); nothing otherwise, or for other
// machines.
std::optional<PeImageInfo> ReadPeImageInfo(std::span<const uint8_t> data);

// The images in `data`, in order, none overlapping: each "MZ" that starts an
// image, the search going on after the image.
std::vector<PeImageInfo> FindPeImages(std::span<const uint8_t> data);

// The base relocation table of `image` (whose bytes are `bytes`): where it
// lies in the image and its entries in order, padding entries left out.
struct BaseRelocation {
  uint32_t rva = 0;
  uint16_t type = 0;
};
struct BaseRelocationTable {
  uint32_t offset = 0;  // in the image
  uint32_t size = 0;
  std::vector<BaseRelocation> entries;
};
std::optional<BaseRelocationTable> ReadBaseRelocations(const PeImageInfo& image, std::span<const uint8_t> bytes);

// Entry type of the padding that keeps each block a multiple of 4 bytes.
inline constexpr uint16_t kRelocAbsolute = 0;

// The exception table of an x86-64 image: where its whole 12-byte entries
// (begin, end and unwind information RVAs) lie in the image.
inline constexpr uint32_t kExceptionEntrySize = 12;
struct ExceptionTable {
  uint32_t offset = 0;
  uint32_t size = 0;  // a multiple of kExceptionEntrySize
};
std::optional<ExceptionTable> ReadExceptionTable(const PeImageInfo& image, std::span<const uint8_t> bytes);

// The references of `image`, whose bytes are `bytes` (the image's `size`
// bytes), sorted by location, none overlapping. With `data_addresses`, the
// data addresses too (data abs32 in PE32, data abs64 in PE32+), which take
// the place of data RVAs they overlap; without, the other kinds exactly as
// they are found with it left out. With `dwarf`, the DWARF offsets of those
// debug sections too, where no reference of kinds 1 to 4 is; the data
// addresses and data RVAs then go only where no DWARF offset is.
std::vector<PeReference> FindReferences(const PeImageInfo& image, std::span<const uint8_t> bytes,
                                        bool data_addresses = false, const DwarfSections* dwarf = nullptr);

// The RVA a DWARF offset counts from, in the image whose bytes are `bytes`:
// its target less the offset its field holds (kept out of PeReference, which
// large images hold millions of).
inline uint32_t DwarfBase(const PeReference& r, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data() + r.location;
  return r.target - (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

// Bytes of a reference's field.
inline uint32_t ReferenceWidth(ReferenceKind kind) {
  return kind == ReferenceKind::kAbs64 || kind == ReferenceKind::kDataAbs64 ? 8 : 4;
}

}  // namespace differ
