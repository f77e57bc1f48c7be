/*
 * Turns the raw bytes of a PE file into checked header fields and finds data inside it. Parse goes
 * through the DOS header, NT headers, optional header and section table once, and stores offsets
 * and section entries in a PeImage. The lookups build on these: directory reads an entry at a
 * stored offset, BytesAtRva maps a loaded address to file bytes through the sections, and
 * VersionResource uses both to walk the resource tree. Get16, Get32 and HasPeSignature check
 * nothing themselves, so a bounds check must come before them.
 */
#include "platform/pe_image.h"

#include <algorithm>

namespace platform {
namespace {

constexpr size_t kDosHeaderSize = 64;
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kMaxDirectories = 16;
constexpr size_t kResourceDirectorySize = 16;
constexpr size_t kResourceEntrySize = 8;
constexpr size_t kResourceDataEntrySize = 16;
constexpr uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr uint32_t kNamedEntryFlag = 0x80000000u;
constexpr uint16_t kVersionInfoId = 1;  // VS_VERSION_INFO

// True when [offset, offset + length) lies inside a span of `size` bytes.
bool InBounds(uint64_t offset, uint64_t length, size_t size) {
  // Subtracts instead of adding, so huge values cannot wrap: with size 100, offset 90 and length
  // 20 fail because 20 > 10. The first test keeps size - offset from going below zero.
  return offset <= size && length <= size - offset;
}

uint16_t Get16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

uint32_t Get32(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

bool HasPeSignature(std::span<const uint8_t> d, size_t at) {
  return d[at] == 'P' && d[at + 1] == 'E' && d[at + 2] == 0 && d[at + 3] == 0;
}

}  // namespace

std::optional<uint16_t> ReadPeMachine(std::span<const uint8_t> data) {
  if (data.size() < kDosHeaderSize || data[0] != 'M' || data[1] != 'Z') return std::nullopt;
  const uint32_t e = Get32(data, 60);
  // Asks for all 248 bytes though only the first six are read, so a small image that Parse accepts
  // can still be refused here.
  if (!InBounds(e, kNtHeaders32Size, data.size())) return std::nullopt;
  if (!HasPeSignature(data, e)) return std::nullopt;
  return Get16(data, e + 4);
}

std::optional<PeImage> PeImage::Parse(std::span<const uint8_t> data) {
  if (data.size() < kDosHeaderSize || data[0] != 'M' || data[1] != 'Z') return std::nullopt;
  const uint32_t nt = Get32(data, 60);
  if (!InBounds(nt, 4 + kCoffHeaderSize, data.size()) || !HasPeSignature(data, nt)) {
    return std::nullopt;
  }
  const size_t coff = size_t{nt} + 4;
  const uint16_t section_count = Get16(data, coff + 2);
  const uint16_t optional_size = Get16(data, coff + 16);
  const size_t optional = coff + kCoffHeaderSize;
  // At least 2 bytes, because the magic is read before the format, and with it the real minimum
  // size, is known.
  if (optional_size < 2 || !InBounds(optional, optional_size, data.size())) return std::nullopt;

  PeImage image;
  image.data_ = data;
  image.machine_ = Get16(data, coff);
  image.magic_ = Get16(data, optional);
  image.nt_offset_ = nt;

  // The fixed part ends with NumberOfRvaAndSizes; the directories follow.
  size_t count_field;
  if (image.magic_ == kPe32Magic) {
    count_field = 92;
  } else if (image.magic_ == kPe32PlusMagic) {
    count_field = 108;
  } else {
    return std::nullopt;
  }
  const size_t fixed_size = count_field + 4;
  if (optional_size < fixed_size) return std::nullopt;
  image.size_of_headers_ = Get32(data, optional + 60);
  image.checksum_offset_ = optional + 64;
  image.checksum_ = Get32(data, image.checksum_offset_);
  image.directories_offset_ = optional + fixed_size;
  // The count in the header is only a claim: a PE32 optional header of 136 bytes that claims 16
  // entries has room for (136 - 96) / 8 = 5, so index 4 is the last one directory() will read.
  image.directory_count_ = std::min<size_t>(
      {Get32(data, optional + count_field), (optional_size - fixed_size) / 8, kMaxDirectories});

  // The section table starts where the declared optional header size ends, even when that leaves a
  // gap after the directories.
  const size_t table = optional + optional_size;
  const uint64_t table_size = uint64_t{section_count} * kSectionHeaderSize;
  if (!InBounds(table, table_size, data.size())) return std::nullopt;
  image.section_table_end_ = table + static_cast<size_t>(table_size);
  image.sections_.reserve(section_count);
  for (size_t i = 0; i < section_count; ++i) {
    const size_t h = table + i * kSectionHeaderSize;
    PeSection s;
    const auto* name = reinterpret_cast<const char*>(&data[h]);
    // A name that fills all 8 bytes has no NUL; std::find then returns name + 8 and the whole
    // field is taken.
    s.name.assign(name, std::find(name, name + 8, '\0'));
    s.virtual_size = Get32(data, h + 8);
    s.virtual_address = Get32(data, h + 12);
    s.size_of_raw_data = Get32(data, h + 16);
    s.pointer_to_raw_data = Get32(data, h + 20);
    s.characteristics = Get32(data, h + 36);
    image.sections_.push_back(std::move(s));
  }
  return image;
}

std::optional<PeDataDirectory> PeImage::directory(size_t index) const {
  std::optional<size_t> at = directory_entry_offset(index);
  if (!at) return std::nullopt;
  return PeDataDirectory{Get32(data_, *at), Get32(data_, *at + 4)};
}

std::optional<size_t> PeImage::directory_entry_offset(size_t index) const {
  if (index >= directory_count_) return std::nullopt;
  return directories_offset_ + 8 * index;
}

uint64_t PeImage::image_end() const {
  uint64_t end = std::max<uint64_t>(section_table_end_, size_of_headers_);
  for (const PeSection& s : sections_) {
    // Widened before adding, since the two 32-bit fields can sum past 4 GiB. The result may lie
    // beyond the span, as Parse does not check section data ranges.
    end = std::max(end, uint64_t{s.pointer_to_raw_data} + s.size_of_raw_data);
  }
  return end;
}

std::optional<std::span<const uint8_t>> PeImage::BytesAtRva(uint32_t rva, uint32_t size) const {
  const PeSection* found = nullptr;
  for (const PeSection& s : sections_) {
    // The larger of the two sizes decides which section owns the address, and the first match
    // wins. Whether file bytes exist is tested afterwards: with virtual size 0x3000 and raw size
    // 0x1000, an address 0x2000 into the section is matched here but refused below.
    const uint64_t extent = std::max(s.virtual_size, s.size_of_raw_data);
    if (rva >= s.virtual_address && rva - uint64_t{s.virtual_address} < extent) {
      found = &s;
      break;
    }
  }
  uint64_t offset;
  if (found) {
    const uint64_t within = rva - uint64_t{found->virtual_address};
    // Only bytes the section's raw data backs are in the file.
    if (!InBounds(within, size, found->size_of_raw_data)) return std::nullopt;
    offset = found->pointer_to_raw_data + within;
  } else if (InBounds(rva, size, size_of_headers_)) {
    offset = rva;  // the headers are mapped at their file offsets
  } else {
    return std::nullopt;
  }
  // A section may name raw data past the end of the span, for example when the span is only a
  // prefix of the file.
  if (!InBounds(offset, size, data_.size())) return std::nullopt;
  return data_.subspan(static_cast<size_t>(offset), size);
}

std::optional<std::span<const uint8_t>> PeImage::VersionResource() const {
  std::optional<PeDataDirectory> dir = directory(kDirectoryResource);
  if (!dir || dir->address == 0 || dir->size == 0) return std::nullopt;
  // The whole directory must be backed by file bytes, not just the parts the walk touches.
  // Directory offsets in the tree count from the start of this range.
  std::optional<std::span<const uint8_t>> rsrc = BytesAtRva(dir->address, dir->size);
  if (!rsrc) return std::nullopt;
  const std::span<const uint8_t> r = *rsrc;

  // Finds in the directory at `offset` the ID entry `id`, or with `id` empty
  // the first entry; returns its target field.
  auto find_entry = [&](uint32_t offset,
                        std::optional<uint16_t> id) -> std::optional<uint32_t> {
    if (!InBounds(offset, kResourceDirectorySize, r.size())) return std::nullopt;
    // Named and ID entries sit in one array, so both counts are added; the sum of two 16-bit
    // values fits easily in 32 bits.
    const uint32_t count = uint32_t{Get16(r, offset + 12)} + Get16(r, offset + 14);
    const uint64_t entries = uint64_t{offset} + kResourceDirectorySize;
    if (count == 0 || !InBounds(entries, uint64_t{count} * kResourceEntrySize, r.size())) {
      return std::nullopt;
    }
    if (id) {
      for (uint32_t i = 0; i < count; ++i) {
        const size_t e = static_cast<size_t>(entries) + i * kResourceEntrySize;
        const uint32_t name = Get32(r, e);
        if ((name & kNamedEntryFlag) == 0 && name == *id) return Get32(r, e + 4);
      }
      return std::nullopt;
    }
    return Get32(r, static_cast<size_t>(entries) + 4);
  };

  // Type, then name, then language: the first two must name subdirectories,
  // the last a data entry. The fixed depth ends any directory cycle.
  std::optional<uint32_t> target = find_entry(0, kResourceTypeVersion);
  if (!target || (*target & kSubdirectoryFlag) == 0) return std::nullopt;
  target = find_entry(*target & ~kSubdirectoryFlag, kVersionInfoId);
  if (!target || (*target & kSubdirectoryFlag) == 0) return std::nullopt;
  target = find_entry(*target & ~kSubdirectoryFlag, std::nullopt);
  if (!target || (*target & kSubdirectoryFlag) != 0) return std::nullopt;
  if (!InBounds(*target, kResourceDataEntrySize, r.size())) return std::nullopt;
  const uint32_t data_rva = Get32(r, *target);
  const uint32_t data_size = Get32(r, *target + 4);
  if (data_size == 0) return std::nullopt;
  // Unlike the offsets before it, data_rva is an image address, so it is looked up through the
  // sections again and the data may lie outside r.
  return BytesAtRva(data_rva, data_size);
}

}  // namespace platform
