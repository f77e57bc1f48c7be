// A builder of small PE32 and PE32+ files for tests: any machine, optional
// version resource, extra sections, an optional certificate table and overlay.
// The result carries the file offsets of its parts so tests can damage them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// One StringTable of a version resource: its language and code page (the
// table's key is the two as eight hex digits) and its name/value strings.
struct PeStringTable {
  uint16_t language = 0x0409;
  uint16_t code_page = 1200;
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

struct PeVersionInfo {
  // VS_FIXEDFILEINFO file version, most significant part first.
  uint16_t fixed_version[4] = {0, 0, 0, 0};
  std::vector<PeStringTable> string_tables;
  // VarFileInfo\Translation entries (language, code page). With
  // `with_translation` false the VarFileInfo block is left out entirely.
  std::vector<std::pair<uint16_t, uint16_t>> translations = {{0x0409, 1200}};
  bool with_translation = true;
};

// An extra section placed after the code section.
struct PeSectionSpec {
  std::string name;  // up to 8 bytes
  std::string data;
  uint32_t characteristics = 0x40000040;  // initialised data, readable
};

struct PeSpec {
  uint16_t machine = 0x014c;
  bool pe32_plus = false;
  uint32_t checksum = 0;
  std::optional<PeVersionInfo> version;
  std::vector<PeSectionSpec> sections;
  // Bytes of the certificate table (WIN_CERTIFICATE entries), placed at the end
  // of the file, 8-byte aligned, and named by data directory entry 4. Empty
  // leaves the entry zero.
  std::string certificate_table;
  // Bytes appended after the last section (before any certificate table).
  std::string overlay;
};

struct PeFile {
  std::string bytes;
  size_t nt_headers_offset = 0;      // "PE\0\0"
  size_t optional_header_offset = 0;
  size_t section_table_offset = 0;
  size_t resource_offset = 0;        // .rsrc raw data; 0 without version resource
  uint32_t resource_rva = 0;
  size_t version_data_offset = 0;    // the VS_VERSIONINFO bytes; 0 without
  size_t version_data_size = 0;
  size_t certificate_offset = 0;     // 0 without certificate table
};

// A spec whose version resource has one US English Unicode string table with
// FileVersion `file_version`.
inline PeSpec SpecWithFileVersion(std::u16string file_version) {
  PeSpec spec;
  PeVersionInfo version;
  version.string_tables = {{0x0409, 1200, {{u"FileVersion", std::move(file_version)}}}};
  spec.version = version;
  return spec;
}

// Builds a file: headers (file alignment 0x200, section alignment 0x1000), a
// ".text" section, the extra sections, ".rsrc" when `version` is set, the
// overlay and the certificate table.
PeFile BuildPe(const PeSpec& spec);

// Just the VS_VERSIONINFO bytes the builder puts into ".rsrc".
std::string BuildVersionResource(const PeVersionInfo& info);

}  // namespace testing_support
