// Reading PE32 and PE32+ images held in memory. Every offset and length taken
// from the image is checked against the bytes at hand with arithmetic that
// cannot wrap, so a truncated or hostile file gives "not an image" or "not
// found", never a read outside the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// IMAGE_FILE_MACHINE values of the COFF header.
inline constexpr uint16_t kMachineUnknown = 0x0000;
inline constexpr uint16_t kMachineI386 = 0x014c;
inline constexpr uint16_t kMachineArm = 0x01c0;
inline constexpr uint16_t kMachineThumb = 0x01c2;
inline constexpr uint16_t kMachineArmNt = 0x01c4;
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kMachineArm64 = 0xaa64;

// Optional-header magic numbers.
inline constexpr uint16_t kPe32Magic = 0x10b;
inline constexpr uint16_t kPe32PlusMagic = 0x20b;

// Data directory indexes.
inline constexpr size_t kDirectoryResource = 2;
inline constexpr size_t kDirectorySecurity = 4;  // the certificate table

// Resource type of version information (RT_VERSION).
inline constexpr uint16_t kResourceTypeVersion = 16;

// Size of the NT headers with a PE32 optional header (IMAGE_NT_HEADERS32):
// signature 4, file header 20, optional header 224.
inline constexpr size_t kNtHeaders32Size = 248;

// The Machine field of a PE file, read with the few checks a quick filter
// needs and nothing more: the data holds at least 64 bytes and starts with
// "MZ"; e, the 32-bit value at offset 60, plus kNtHeaders32Size does not
// exceed the size; the four bytes at e are "PE\0\0". The optional header and
// sections are not looked at. Nothing when a check fails, for example when the
// header offset points past the end of the data.
std::optional<uint16_t> ReadPeMachine(std::span<const uint8_t> data);

// One entry of a data directory: the address (an RVA for most directories, a
// file offset for the certificate table) and the size.
struct PeDataDirectory {
  uint32_t address = 0;
  uint32_t size = 0;
};

// One entry of the section table.
struct PeSection {
  std::string name;  // up to 8 bytes, trailing NULs removed
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t size_of_raw_data = 0;
  uint32_t pointer_to_raw_data = 0;
  uint32_t characteristics = 0;
};

// The parsed headers of a PE image over a span the caller keeps alive. The
// span may be a prefix of the file: headers must lie inside it, section data
// is looked up only as far as it reaches.
class PeImage {
 public:
  // Nothing unless the span holds a DOS header ("MZ"), the "PE\0\0" signature
  // at e_lfanew, a COFF header, an optional header with magic 0x10b or 0x20b
  // that is long enough for its fixed fields and fits in the span, and a
  // section table that fits in the span.
  static std::optional<PeImage> Parse(std::span<const uint8_t> data);

  std::span<const uint8_t> data() const { return data_; }

  uint16_t machine() const { return machine_; }
  uint16_t magic() const { return magic_; }
  bool is_pe32_plus() const { return magic_ == kPe32PlusMagic; }

  // File offset of the "PE\0\0" signature (e_lfanew).
  size_t nt_headers_offset() const { return nt_offset_; }
  // File offset and value of the optional header's CheckSum field (4 bytes).
  size_t checksum_offset() const { return checksum_offset_; }
  uint32_t checksum() const { return checksum_; }
  // SizeOfHeaders as the optional header gives it (not checked against the span).
  uint32_t size_of_headers() const { return size_of_headers_; }
  // File offset just past the section table: the end of the headers proper.
  size_t section_table_end() const { return section_table_end_; }

  // The data directory entries the header holds: NumberOfRvaAndSizes, limited
  // to what SizeOfOptionalHeader leaves room for and to 16.
  size_t directory_count() const { return directory_count_; }
  // Entry `index`; nothing when the header holds fewer entries.
  std::optional<PeDataDirectory> directory(size_t index) const;
  // File offset of entry `index` (8 bytes: address, size); nothing when the
  // header holds fewer entries.
  std::optional<size_t> directory_entry_offset(size_t index) const;

  // The certificate table entry (index 4): its file offset in the header and
  // its values. Nothing when the header has fewer than five entries.
  std::optional<size_t> certificate_entry_offset() const {
    return directory_entry_offset(kDirectorySecurity);
  }
  std::optional<PeDataDirectory> certificate_table() const { return directory(kDirectorySecurity); }

  const std::vector<PeSection>& sections() const { return sections_; }

  // File offset just past the last byte of section data the section table
  // names (the largest PointerToRawData + SizeOfRawData), or the end of the
  // headers when that is larger. Data beyond it is overlay.
  uint64_t image_end() const;

  // The bytes at [rva, rva + size) of the loaded image, when they are backed
  // by one section's raw data (or lie inside the headers) and inside the span.
  std::optional<std::span<const uint8_t>> BytesAtRva(uint32_t rva, uint32_t size) const;

  // The data of the version resource, found as GetFileVersionInfoW finds it:
  // the type directory entry with ID 16 (RT_VERSION), in it the name entry
  // with ID 1 (VS_VERSION_INFO), and in that the first language entry. The walk goes exactly
  // three levels deep, so a directory that points back at itself ends it.
  // Nothing when the image has no such resource or any part is out of bounds.
  std::optional<std::span<const uint8_t>> VersionResource() const;

 private:
  PeImage() = default;

  std::span<const uint8_t> data_;
  uint16_t machine_ = 0;
  uint16_t magic_ = 0;
  size_t nt_offset_ = 0;
  size_t checksum_offset_ = 0;
  uint32_t checksum_ = 0;
  uint32_t size_of_headers_ = 0;
  size_t directories_offset_ = 0;
  size_t directory_count_ = 0;
  size_t section_table_end_ = 0;
  std::vector<PeSection> sections_;
};

}  // namespace platform
