/*
 * Assembles a small PE file in memory. BuildVersionResource nests length-prefixed blocks from the
 * innermost strings outwards, and BuildPe wraps the result in a resource directory. BuildPe first
 * gathers the sections, then assigns every address and file offset, and only then writes headers
 * and data, because the headers and the resource data entry hold values known only after layout.
 * The Put helpers overwrite bytes that already exist, while the Append helpers grow the buffer;
 * both write little-endian.
 */
#include "tests/support/pe_writer.h"

#include <algorithm>
#include <cstdio>

namespace testing_support {
namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;

void Put16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void Append16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void Append32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Writes the terminating null as well, so a text value's length must count it.
void AppendText(std::string& out, const std::u16string& text) {
  for (char16_t c : text) Append16(out, static_cast<uint16_t>(c));
  Append16(out, 0);
}

// Alignment is measured from the start of `out`. Inside a version block that works because the
// parent places each child on a 4-byte boundary too.
void PadTo(std::string& out, size_t alignment) {
  while (out.size() % alignment != 0) out.push_back('\0');
}

// A multiple stays as it is and zero stays zero: with 0x200, 0x201 becomes 0x400.
uint32_t AlignUp(uint32_t v, uint32_t alignment) { return (v + alignment - 1) / alignment * alignment; }

// One version-resource block: header, key, value and children, each part
// starting on a 4-byte boundary. `value_length` is in characters for text
// values and in bytes for binary ones, as the format counts them.
std::string Block(const std::u16string& key, uint16_t type, const std::string& value,
                  uint16_t value_length, const std::vector<std::string>& children) {
  std::string out;
  Append16(out, 0);  // length, set below
  Append16(out, value_length);
  Append16(out, type);
  AppendText(out, key);
  PadTo(out, 4);
  out += value;
  for (const std::string& child : children) {
    // This padding belongs to the parent's length, not to the child's, whose length was fixed when
    // it was built.
    PadTo(out, 4);
    out += child;
  }
  // The total includes the header, key, padding and all children. The field has 16 bits, so a
  // block has to stay below 64 KiB.
  Put16(out, 0, static_cast<uint16_t>(out.size()));
  return out;
}

std::string TextValue(const std::u16string& text) {
  std::string out;
  AppendText(out, text);
  return out;
}

std::u16string TableKey(uint16_t language, uint16_t code_page) {
  char buf[16];
  // Language 0x0409 with code page 1200 gives "040904B0", always eight digits.
  std::snprintf(buf, sizeof buf, "%04X%04X", language, code_page);
  return std::u16string(buf, buf + 8);
}

}  // namespace

std::string BuildVersionResource(const PeVersionInfo& info) {
  std::string fixed;
  Append32(fixed, 0xFEEF04BD);  // signature
  Append32(fixed, 0x00010000);  // structure version
  Append32(fixed, (uint32_t{info.fixed_version[0]} << 16) | info.fixed_version[1]);
  Append32(fixed, (uint32_t{info.fixed_version[2]} << 16) | info.fixed_version[3]);
  Append32(fixed, (uint32_t{info.fixed_version[0]} << 16) | info.fixed_version[1]);
  Append32(fixed, (uint32_t{info.fixed_version[2]} << 16) | info.fixed_version[3]);
  Append32(fixed, 0x3f);     // flags mask
  Append32(fixed, 0);        // flags
  Append32(fixed, 0x40004);  // VOS_NT_WINDOWS32
  Append32(fixed, 1);        // VFT_APP
  Append32(fixed, 0);
  Append32(fixed, 0);
  Append32(fixed, 0);

  std::vector<std::string> children;
  if (!info.string_tables.empty()) {
    std::vector<std::string> tables;
    for (const PeStringTable& table : info.string_tables) {
      std::vector<std::string> strings;
      for (const auto& [name, value] : table.strings) {
        strings.push_back(
            Block(name, 1, TextValue(value), static_cast<uint16_t>(value.size() + 1), {}));
      }
      tables.push_back(Block(TableKey(table.language, table.code_page), 1, "", 0, strings));
    }
    children.push_back(Block(u"StringFileInfo", 1, "", 0, tables));
  }
  if (info.with_translation) {
    std::string value;
    for (const auto& [language, code_page] : info.translations) {
      // Stored little-endian, the language comes first in the file: 0x0409 and 1200 make
      // 0x04B00409, written as 09 04 B0 04.
      Append32(value, (uint32_t{code_page} << 16) | language);
    }
    std::string var = Block(u"Translation", 0, value, static_cast<uint16_t>(value.size()), {});
    children.push_back(Block(u"VarFileInfo", 1, "", 0, {var}));
  }
  return Block(u"VS_VERSION_INFO", 0, fixed, static_cast<uint16_t>(fixed.size()), children);
}

PeFile BuildPe(const PeSpec& spec) {
  PeFile file;
  std::vector<PeSectionSpec> sections;
  // Must stay the first section, since the entry point and base of code are taken from rva[0].
  sections.push_back({".text", std::string("\xc3", 1), 0x60000020});  // ret
  for (const PeSectionSpec& s : spec.sections) sections.push_back(s);

  // The resource section: three directory levels (type 16, name 1, the first
  // translation's language), one data entry, then the version data.
  std::string version_data;
  size_t rsrc_index = 0;
  if (spec.version) {
    version_data = BuildVersionResource(*spec.version);
    uint16_t language = spec.version->translations.empty() ? 0x0409
                                                           : spec.version->translations[0].first;
    std::string rsrc;
    // Each directory has a 16-byte header and one 8-byte entry, 24 bytes in all, so the three
    // levels start at 0, 24 and 48 and the data entry at 72. The high bit of a target marks
    // another directory; the last target lacks it because it names the data entry.
    auto directory = [&](uint32_t id, uint32_t target) {
      for (int i = 0; i < 3; ++i) Append32(rsrc, 0);  // characteristics, time, version
      Append16(rsrc, 0);                              // named entries
      Append16(rsrc, 1);                              // ID entries
      Append32(rsrc, id);
      Append32(rsrc, target);
    };
    directory(16, 0x80000000u | 24);
    directory(1, 0x80000000u | 48);
    directory(language, 72);
    rsrc.append(16, '\0');  // data entry, RVA filled in once the layout is known
    rsrc += version_data;
    rsrc_index = sections.size();
    sections.push_back({".rsrc", rsrc, 0x40000040});
  }

  const size_t nt_offset = 0x80;
  // 96 or 112 bytes of fixed fields plus 16 data directories of 8 bytes each, which gives 224 or
  // 240.
  const size_t optional_size = spec.pe32_plus ? 240 : 224;
  const size_t optional_offset = nt_offset + 24;
  const size_t section_table = optional_offset + optional_size;
  // For PE32 with two sections the table starts at 128 + 24 + 224 = 376 and ends at 456, so the
  // headers take 512 bytes. The section count must be final by now.
  const uint32_t headers_size =
      AlignUp(static_cast<uint32_t>(section_table + 40 * sections.size()), kFileAlignment);

  // Lay out the sections.
  std::vector<uint32_t> rva(sections.size()), raw(sections.size());
  uint32_t next_rva = kSectionAlignment;
  uint32_t next_raw = headers_size;
  for (size_t i = 0; i < sections.size(); ++i) {
    rva[i] = next_rva;
    raw[i] = next_raw;
    uint32_t size = static_cast<uint32_t>(sections[i].data.size());
    // An empty section still takes one page of address space, so no two sections share an address,
    // but it takes no room in the file.
    next_rva += AlignUp(size == 0 ? 1 : size, kSectionAlignment);
    next_raw += AlignUp(size, kFileAlignment);
  }
  if (spec.version) {
    std::string& rsrc = sections[rsrc_index].data;
    // The data entry holds an RVA, not an offset within the section, so it waits for the layout.
    // The version data follows the 16-byte entry at 72, hence 88.
    Put32(rsrc, 72, rva[rsrc_index] + 88);
    Put32(rsrc, 76, static_cast<uint32_t>(version_data.size()));
    file.resource_offset = raw[rsrc_index];
    file.resource_rva = rva[rsrc_index];
    file.version_data_offset = raw[rsrc_index] + 88;
    file.version_data_size = version_data.size();
  }

  std::string& out = file.bytes;
  // Zero-filled first, so header fields not set below read as zero and the Put calls have bytes to
  // write to.
  out.assign(headers_size, '\0');
  out[0] = 'M';
  out[1] = 'Z';
  Put32(out, 60, static_cast<uint32_t>(nt_offset));
  // The explicit length keeps the two null bytes of the signature, which a plain literal would
  // lose.
  out.replace(nt_offset, 4, std::string("PE\0\0", 4));
  Put16(out, nt_offset + 4, spec.machine);
  Put16(out, nt_offset + 6, static_cast<uint16_t>(sections.size()));
  Put16(out, nt_offset + 20, static_cast<uint16_t>(optional_size));
  Put16(out, nt_offset + 22, spec.pe32_plus ? 0x0022 : 0x0102);

  const size_t o = optional_offset;
  Put16(out, o, spec.pe32_plus ? 0x20b : 0x10b);
  Put32(out, o + 16, rva[0]);  // entry point
  Put32(out, o + 20, rva[0]);  // base of code
  // PE32+ has an 8-byte image base at offset 24, while PE32 has another field there and a 4-byte
  // base at 28. The offsets agree again from 32 on.
  if (spec.pe32_plus) {
    Put32(out, o + 24, 0x40000000);  // image base, low half
    Put32(out, o + 28, 0x1);         // image base, high half
  } else {
    Put32(out, o + 28, 0x400000);
  }
  Put32(out, o + 32, kSectionAlignment);
  Put32(out, o + 36, kFileAlignment);
  Put16(out, o + 40, 6);  // OS version
  Put16(out, o + 48, 6);  // subsystem version
  Put32(out, o + 56, next_rva);  // size of image
  Put32(out, o + 60, headers_size);
  Put32(out, o + 64, spec.checksum);
  Put16(out, o + 68, 3);  // console subsystem
  // The four stack and heap sizes before this field are 8 bytes wide in PE32+ instead of 4, which
  // moves it by 16.
  const size_t count_offset = o + (spec.pe32_plus ? 108 : 92);
  const size_t directories = count_offset + 4;
  Put32(out, count_offset, 16);
  if (spec.version) {
    Put32(out, directories + 8 * 2, rva[rsrc_index]);
    Put32(out, directories + 8 * 2 + 4, static_cast<uint32_t>(sections[rsrc_index].data.size()));
  }

  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t h = section_table + 40 * i;
    // Replaces as many bytes as it inserts, at most 8, so the header keeps its length and a
    // shorter name stays null-padded.
    out.replace(h, std::min<size_t>(sections[i].name.size(), 8), sections[i].name, 0, 8);
    // The virtual size is the unpadded length; the raw size below is rounded up to match the
    // padded data appended at the end of the loop.
    Put32(out, h + 8, static_cast<uint32_t>(sections[i].data.size()));
    Put32(out, h + 12, rva[i]);
    Put32(out, h + 16, AlignUp(static_cast<uint32_t>(sections[i].data.size()), kFileAlignment));
    Put32(out, h + 20, raw[i]);
    Put32(out, h + 36, sections[i].characteristics);
    std::string data = sections[i].data;
    data.resize(AlignUp(static_cast<uint32_t>(data.size()), kFileAlignment), '\0');
    // Appending in table order, each padded to the file alignment, is what makes the data land at
    // the offsets in `raw`.
    out += data;
  }
  out += spec.overlay;

  if (!spec.certificate_table.empty()) {
    // Comes after the overlay, as the table's place follows from the file size so far. Unlike the
    // other directory entries, this one holds a file offset rather than an RVA, since the table is
    // not mapped into memory.
    PadTo(out, 8);
    file.certificate_offset = out.size();
    Put32(out, directories + 8 * 4, static_cast<uint32_t>(out.size()));
    Put32(out, directories + 8 * 4 + 4, static_cast<uint32_t>(spec.certificate_table.size()));
    out += spec.certificate_table;
  }

  file.nt_headers_offset = nt_offset;
  file.optional_header_offset = optional_offset;
  file.section_table_offset = section_table;
  return file;
}

}  // namespace testing_support
