/*
 * Checks the parser of Windows program files on images built in memory: whole, cut short or
 * damaged. BuildPe returns the bytes with the offsets of their parts, a test overwrites fields
 * through Put16 and Put32, and PeImage::Parse then either refuses the headers or gives an image to
 * ask for sections, the certificate table and the version resource. The version data is a view
 * into the string, not a copy, so the string has to outlive it. Bad input has to give an empty
 * result, never bytes outside the buffer.
 */
#include "platform/pe_image.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/pe_writer.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using testing_support::BuildPe;
using testing_support::PeFile;
using testing_support::PeSpec;
using testing_support::PeVersionInfo;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Low byte first, as PE fields are stored: 0x12345678 becomes 78 56 34 12. The string does not
// grow, so at + 3 must lie inside it.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

PeSpec VersionedSpec() { return testing_support::SpecWithFileVersion(u"1.2.3.4"); }

// True when `inner` lies inside `outer`.
bool Within(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

TEST(PeImageTest, ReadsHeadersOfPe32AndPe32Plus) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    PeSpec spec = VersionedSpec();
    spec.pe32_plus = plus;
    spec.machine = plus ? kMachineAmd64 : kMachineI386;
    spec.checksum = 0x12345678;
    // 700 bytes take two blocks of 0x200 in the file, which gives the raw size 0x400 expected
    // below.
    spec.sections = {{".data", std::string(700, 'd')}};
    spec.certificate_table = std::string(24, 'c');
    spec.overlay = "overlay";
    PeFile file = BuildPe(spec);

    std::optional<PeImage> image = PeImage::Parse(Bytes(file.bytes));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->machine(), spec.machine);
    EXPECT_EQ(image->is_pe32_plus(), plus);
    EXPECT_EQ(image->magic(), plus ? kPe32PlusMagic : kPe32Magic);
    EXPECT_EQ(image->nt_headers_offset(), file.nt_headers_offset);
    EXPECT_EQ(image->checksum_offset(), file.optional_header_offset + 64);
    EXPECT_EQ(image->checksum(), 0x12345678u);
    EXPECT_EQ(image->directory_count(), 16u);
    // The directories start 96 bytes into the PE32 optional header and 112 into the PE32+ one. The
    // certificate entry is number 4, at 8 bytes each, so it lies at 128 or 144.
    EXPECT_EQ(image->certificate_entry_offset(),
              file.optional_header_offset + (plus ? 112u : 96u) + 8 * 4);
    std::optional<PeDataDirectory> cert = image->certificate_table();
    ASSERT_TRUE(cert);
    // Unlike the other directories, this one holds a file offset and not an RVA, so it indexes the
    // bytes directly.
    EXPECT_EQ(cert->address, file.certificate_offset);
    EXPECT_EQ(cert->size, 24u);
    EXPECT_EQ(file.bytes.substr(cert->address, 24), std::string(24, 'c'));
    EXPECT_EQ(image->size_of_headers(), 0x200u);
    EXPECT_EQ(image->section_table_end(), file.section_table_offset + 3 * 40);

    ASSERT_EQ(image->sections().size(), 3u);
    EXPECT_EQ(image->sections()[0].name, ".text");
    EXPECT_EQ(image->sections()[1].name, ".data");
    EXPECT_EQ(image->sections()[1].size_of_raw_data, 0x400u);
    EXPECT_EQ(image->sections()[2].name, ".rsrc");
    // Section data ends where the overlay begins.
    const PeSection& last = image->sections().back();
    EXPECT_EQ(image->image_end(), uint64_t{last.pointer_to_raw_data} + last.size_of_raw_data);
    EXPECT_EQ(file.bytes.substr(image->image_end(), spec.overlay.size()), spec.overlay);

    std::optional<std::span<const uint8_t>> version = image->VersionResource();
    ASSERT_TRUE(version);
    EXPECT_EQ(static_cast<size_t>(version->data() - Bytes(file.bytes).data()),
              file.version_data_offset);
    EXPECT_EQ(version->size(), file.version_data_size);
  }
}

TEST(PeImageTest, NoVersionResourceWithoutOne) {
  PeFile file = BuildPe(PeSpec{});
  std::optional<PeImage> image = PeImage::Parse(Bytes(file.bytes));
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->VersionResource());
  // The entry exists but is empty, so the table is present with size 0; a file with too few
  // directories has no table at all.
  EXPECT_EQ(image->certificate_table()->size, 0u);
}

TEST(PeImageTest, FewDirectoriesHaveNoCertificateEntry) {
  PeFile file = BuildPe(VersionedSpec());
  // Offset 92 is the directory count of a PE32 header. With 4, the entries 0 to 3 remain: the
  // resource entry, number 2, still counts, while the certificate entry, number 4, is gone.
  Put32(file.bytes, file.optional_header_offset + 92, 4);
  std::optional<PeImage> image = PeImage::Parse(Bytes(file.bytes));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->directory_count(), 4u);
  EXPECT_FALSE(image->certificate_entry_offset());
  EXPECT_FALSE(image->certificate_table());
  EXPECT_TRUE(image->VersionResource());
}

TEST(PeImageTest, BytesAtRvaStaysInsideRawData) {
  PeSpec spec;
  spec.sections = {{".data", "0123456789"}};
  PeFile file = BuildPe(spec);
  std::optional<PeImage> image = PeImage::Parse(Bytes(file.bytes));
  ASSERT_TRUE(image);
  const PeSection& data = image->sections()[1];
  std::optional<std::span<const uint8_t>> bytes = image->BytesAtRva(data.virtual_address + 2, 3);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), "234");
  // Raw data is padded to 0x200 bytes; beyond it nothing backs the section.
  EXPECT_TRUE(image->BytesAtRva(data.virtual_address, 0x200));
  EXPECT_FALSE(image->BytesAtRva(data.virtual_address, 0x201));
  // In 32 bits 0x1ff + 0xffffffff wraps to 0x1fe, which would seem to fit in the 0x200 bytes. The
  // next check wraps the same way, from 0xfffffff0 + 0x20 to 0x10, inside the headers.
  EXPECT_FALSE(image->BytesAtRva(data.virtual_address + 0x1ff, 0xffffffffu));
  EXPECT_FALSE(image->BytesAtRva(0xfffffff0u, 0x20));
  // Inside the headers an RVA is a file offset.
  bytes = image->BytesAtRva(0, 2);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->data()[0], 'M');
}

TEST(PeImageTest, ReadPeMachine) {
  for (uint16_t machine : {kMachineArm64, kMachineArm, kMachineThumb, kMachineArmNt,
                           kMachineAmd64, kMachineI386}) {
    PeSpec spec;
    spec.machine = machine;
    EXPECT_EQ(ReadPeMachine(Bytes(BuildPe(spec).bytes)), machine);
  }

  // A bare header: "MZ", e = 64, "PE\0\0", machine, and exactly 248 bytes of
  // NT headers.
  std::string bare(64 + kNtHeaders32Size, '\0');
  bare[0] = 'M';
  bare[1] = 'Z';
  Put32(bare, 60, 64);
  bare.replace(64, 4, std::string("PE\0\0", 4));
  Put16(bare, 68, kMachineArm64);
  EXPECT_EQ(ReadPeMachine(Bytes(bare)), kMachineArm64);
  // One byte short of the NT headers.
  EXPECT_FALSE(ReadPeMachine(Bytes(bare.substr(0, bare.size() - 1))));

  // The wrapping offset is one where a 32-bit sum looks fine: 0xffffff80 + 248 is 0x78, well
  // inside the 312 bytes. The bad MZ swaps the two letters, and the bad signature turns P into Q.
  struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
  } damages[] = {
      {"header offset past the end", 60, 0x10000},
      {"header offset that wraps", 60, 0xffffff80u},
      {"not MZ", 0, 'Z' | ('M' << 8)},
      {"no PE signature", 64, 0x00004550 + 1},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::string copy = bare;
    if (d.at == 0) {
      Put16(copy, 0, static_cast<uint16_t>(d.value));
    } else {
      Put32(copy, d.at, d.value);
    }
    EXPECT_FALSE(ReadPeMachine(Bytes(copy)));
  }
  // 63 bytes cut into the header offset itself, which fills bytes 60 to 63.
  EXPECT_FALSE(ReadPeMachine(Bytes(bare.substr(0, 63))));
  EXPECT_FALSE(ReadPeMachine({}));
}

TEST(PeImageTest, TruncatedImagesGiveNothingOrBoundedData) {
  PeFile file = BuildPe(VersionedSpec());
  const size_t version_end = file.version_data_offset + file.version_data_size;
  for (size_t size = 0; size <= file.bytes.size(); ++size) {
    std::span<const uint8_t> prefix = Bytes(file.bytes).first(size);
    std::optional<PeImage> image = PeImage::Parse(prefix);
    // The headers (DOS, NT, three section entries) end at the section table.
    EXPECT_EQ(image.has_value(), size >= file.section_table_offset + 2 * 40) << size;
    if (!image) continue;
    std::optional<std::span<const uint8_t>> version = image->VersionResource();
    // The resource is found once its last byte is there, though the padding of its section may
    // still be cut off: a section that runs past the end of the file is read up to that end.
    EXPECT_EQ(version.has_value(), size >= version_end) << size;
    if (version) {
      EXPECT_TRUE(Within(*version, prefix));
    }
  }
}

// Damage at a named place of a file with a version resource, whether the
// headers are still taken for an image and whether the version resource is
// still found.
struct HostileCase {
  const char* what;
  std::function<void(std::string&, const PeFile&)> damage;
  bool parses;
  // Left out in the cases that expect no version resource; it is checked only when the headers
  // parse.
  bool finds_version = false;
};

TEST(PeImageTest, HostileFieldsGiveNothing) {
  // The top bit of a target marks a subdirectory, and the top bit of an ID marks a name; the rest
  // is an offset from the start of the resource section.
  const uint32_t kDir = 0x80000000u;
  // Offsets in the resource section follow from a chain of three directories, each a 16-byte
  // header and one 8-byte entry of ID and target. The root is at 0 with its entry at 16 and 20,
  // the name level at 24 with 40 and 44, the language level at 48 with 64 and 68, and the data
  // entry at 72 holds the RVA, with the size at 76. In the section table, + 40 skips .text to
  // reach .rsrc. The cases that point back to an earlier directory also check that the search
  // ends.
  const HostileCase cases[] = {
      {"e_lfanew past the end", [](std::string& b, const PeFile&) { Put32(b, 60, 0x7ffffff0); },
       false},
      {"e_lfanew wrapping", [](std::string& b, const PeFile&) { Put32(b, 60, 0xfffffffe); },
       false},
      {"optional header size past the end",
       [](std::string& b, const PeFile& f) { Put16(b, f.nt_headers_offset + 20, 0xfff0); }, false},
      {"optional header too short for its fields",
       [](std::string& b, const PeFile& f) { Put16(b, f.nt_headers_offset + 20, 90); }, false},
      {"unknown magic", [](std::string& b, const PeFile& f) { Put16(b, f.optional_header_offset, 0x107); },
       false},
      {"section count past the end",
       [](std::string& b, const PeFile& f) { Put16(b, f.nt_headers_offset + 6, 0xffff); }, false},
      {"huge directory count",
       [](std::string& b, const PeFile& f) { Put32(b, f.optional_header_offset + 92, 0xffffffff); },
       true, true},
      {"resource directory RVA unmapped",
       [](std::string& b, const PeFile& f) { Put32(b, f.optional_header_offset + 96 + 16, 0x7fff0000); },
       true},
      {"resource directory huge",
       [](std::string& b, const PeFile& f) { Put32(b, f.optional_header_offset + 96 + 20, 0xffffffff); },
       true},
      {"section raw pointer past the end",
       [](std::string& b, const PeFile& f) { Put32(b, f.section_table_offset + 40 + 20, 0xfffffe00); },
       true},
      {"section raw size huge",
       [](std::string& b, const PeFile& f) { Put32(b, f.section_table_offset + 40 + 16, 0xffffffff); },
       true, true},
      {"root entry count huge",
       [](std::string& b, const PeFile& f) { Put16(b, f.resource_offset + 14, 0xffff); }, true},
      {"root points at itself",
       [=](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 20, kDir | 0); }, true},
      {"name level points back at the root",
       [=](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 44, kDir | 0); }, true},
      {"language level points at a directory",
       [=](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 68, kDir | 24); }, true},
      {"subdirectory past the section",
       [=](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 20, kDir | 0x7ffffff0); },
       true},
      {"type entry names a data entry",
       [](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 20, 72); }, true},
      {"data entry past the section",
       [](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 68, 0xfff0); }, true},
      {"data RVA past the end",
       [](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 72, 0xfffffff0); }, true},
      {"data size huge",
       [](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 76, 0xffffffff); }, true},
      {"data size zero", [](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 76, 0); },
       true},
      {"type ID not 16", [](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 16, 3); },
       true},
      {"type given by name", [](std::string& b, const PeFile& f) { Put32(b, f.resource_offset + 16, kDir | 16); },
       true},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that damage does not add up.
    PeFile file = BuildPe(VersionedSpec());
    c.damage(file.bytes, file);
    std::optional<PeImage> image = PeImage::Parse(Bytes(file.bytes));
    EXPECT_EQ(image.has_value(), c.parses);
    if (image) {
      EXPECT_EQ(image->VersionResource().has_value(), c.finds_version);
    }
  }
}

TEST(PeImageTest, VersionResourceIsNamedOne) {
  PeFile file = BuildPe(VersionedSpec());
  Put32(file.bytes, file.resource_offset + 40, 7);  // name ID 7 instead of 1
  std::optional<PeImage> image = PeImage::Parse(Bytes(file.bytes));
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->VersionResource());
  // Any language will do.
  Put32(file.bytes, file.resource_offset + 40, 1);
  Put32(file.bytes, file.resource_offset + 64, 0x0411);
  image = PeImage::Parse(Bytes(file.bytes));
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->VersionResource());
}

TEST(PeImageTest, RandomDamageNeverReadsOutside) {
  const PeFile file = BuildPe(VersionedSpec());
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::string bytes = file.bytes;
    const std::string noise = testing_support::RandomBytes(16, seed);
    // Overwrite a few bytes of the headers or of the resource section.
    for (size_t i = 0; i + 1 < noise.size(); i += 2) {
      // Odd seeds damage the resource directories, even ones the headers. The noise is read in
      // pairs of position and new value, 8 pairs from 16 bytes, and the cast keeps the position
      // from being negative where char is signed.
      const size_t region = (seed % 2) ? file.resource_offset : 0;
      const size_t span = (seed % 2) ? 96 : file.section_table_offset + 120;
      bytes[region + static_cast<uint8_t>(noise[i]) % span] = noise[i + 1];
    }
    std::optional<PeImage> image = PeImage::Parse(Bytes(bytes));
    // Refusing the damaged file is a good result; the test demands only that whatever is found
    // lies inside the buffer.
    if (!image) continue;
    std::optional<std::span<const uint8_t>> version = image->VersionResource();
    if (version) {
      EXPECT_TRUE(Within(*version, Bytes(bytes))) << seed;
    }
  }
}

}  // namespace
}  // namespace platform
