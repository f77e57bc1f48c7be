// Patches for NSIS installers: every compressor round-trips byte for byte;
// deflate streams are expanded (and the patch shrinks), streams the encoders
// do not reproduce are kept as they are; damaged installers go through the
// plain delta; and forged recipes are refused before anything is built.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "tests/support/nsis_fixtures.h"
#include "tests/support/test_support.h"
#include "tools/differ/codecs.h"
#include "tools/differ/delta.h"
#include "tools/differ/gen_report.h"
#include "tools/differ/installer_transform.h"
#include "tools/differ/nsis_layout.h"
#include "tools/differ/patch_format.h"
#include "tools/differ/tests/patch_reseal.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::RandomBytes;
using testing_support::TempDir;

Bytes ToBytes(const std::string& s) { return {s.begin(), s.end()}; }

// Text-like payload that compresses, as programs and data files do.
std::string Compressible(size_t size, uint32_t seed) {
  std::string words[] = {"alpha ", "beta ", "gamma ", "delta ", "\x01\x02\x03\x04", "epsilon\n"};
  std::string noise = RandomBytes(size, seed);
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) out += words[static_cast<uint8_t>(noise[i % size]) % 6];
  out.resize(size);
  return out;
}

struct Release {
  Bytes installer;
  Bytes bin;  // the payload laid end to end, as the setup bin holds it
};

Release Build(const std::string& compressor, const std::vector<std::string>& payload,
              bool with_uninstaller = false) {
  TempDir dir;
  testing_support::NsisSpec spec{compressor, {}, with_uninstaller};
  Release r;
  for (size_t i = 0; i < payload.size(); ++i) {
    spec.items.push_back({"file" + std::to_string(i) + ".dat", payload[i]});
    r.bin.insert(r.bin.end(), payload[i].begin(), payload[i].end());
  }
  std::string out = dir.Join("setup.exe");
  std::string complaint = testing_support::BuildNsisInstaller(dir.path(), spec, out);
  if (!complaint.empty()) throw std::runtime_error(complaint);
  r.installer = ToBytes(testing_support::ReadFile(out));
  return r;
}

std::vector<std::string> Payload(bool fixed) {
  std::string program = Compressible(120000, 3);
  if (fixed) program.replace(60000, 12, "fixed line\n\n");
  return {program, Compressible(40000, 4), "a short text file\n"};
}

struct Applied {
  std::string error;
  Bytes rebuilt;
};

Applied ApplyPatch(const Bytes& patch, const Bytes& old_bytes) {
  differ::PatchHeader header;
  differ::DeltaStreams streams;
  Applied a;
  if (differ::ReadPatch(patch, &header, &streams, &a.error)) {
    differ::RebuildNewFile(header, streams, old_bytes, &a.rebuilt, &a.error);
  }
  return a;
}

uint32_t VersionOf(const Bytes& patch) { return patch[8] | (patch[9] << 8); }

uint32_t U32At(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// The data offsets each install header of a framed recipe keeps in its
// input, found as apply finds them: the first block of a segment marked as
// a header (after an LZMA block's property bytes).
std::vector<uint32_t> KeptDataOffsets(const differ::InstallerRecipe& recipe, const Bytes& input) {
  std::vector<uint32_t> kept;
  uint64_t in = 0;
  for (const auto& s : recipe.segments) {
    if (s.header) {
      const bool chain = s.framing == differ::Framing::kChain;
      const uint64_t props = !chain && differ::IsLzma(*s.codec) ? 5 : 0;
      const uint64_t length = chain ? s.blocks[0] : s.expanded_length - props;
      Bytes header(input.begin() + in + props, input.begin() + in + props + length);
      differ::ForEachDataOffset(header, [&](uint8_t* field) { kept.push_back(U32At(field)); });
    }
    in += s.expanded_length;
  }
  return kept;
}

struct ModeCase {
  const char* name;
  const char* compressor;
  bool expanded;  // whether the encoders reproduce its streams
  bool with_uninstaller = false;
};

class InstallerModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(InstallerModes, RoundTripsFromTheOldBin) {
  const ModeCase& c = GetParam();
  Release old_release = Build(c.compressor, Payload(false), c.with_uninstaller);
  Release new_release = Build(c.compressor, Payload(true), c.with_uninstaller);
  Bytes patch = differ::MakePatch(old_release.bin, new_release.installer);
  Applied a = ApplyPatch(patch, old_release.bin);
  ASSERT_EQ(a.error, "");
  EXPECT_TRUE(a.rebuilt == new_release.installer);
  EXPECT_EQ(VersionOf(patch), differ::kTransformFormatVersion);
  auto expansion = differ::ExpandInstaller(new_release.installer);
  ASSERT_TRUE(expansion);
  size_t codec_segments = 0;
  for (const auto& seg : expansion->recipes.back().segments) codec_segments += seg.codec.has_value();
  EXPECT_EQ(codec_segments > 0, c.expanded);
  // An uninstaller's streams are expanded by a step of their own.
  EXPECT_EQ(expansion->recipes.size(), c.with_uninstaller && c.expanded ? 2u : 1u);
  // Every step writes its chain's block lengths, and every data offset an
  // install header lists (each file's, the uninstaller's) is the place those
  // lengths give the next block: the delta's file keeps zeros for them.
  Bytes input = expansion->expanded;
  for (const auto& recipe : expansion->recipes) {
    EXPECT_TRUE(recipe.framed);
    std::vector<uint32_t> kept = KeptDataOffsets(recipe, input);
    // The uninstaller's header extracts nothing.
    const bool installers = &recipe == &expansion->recipes.back();
    EXPECT_EQ(kept.size(), installers ? 3u + c.with_uninstaller : 0u);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 0u), static_cast<ptrdiff_t>(kept.size()));
    Bytes output;
    std::string error;
    ASSERT_TRUE(differ::RebuildInstaller(recipe, input, &output, &error)) << error;
    input = std::move(output);
  }
  EXPECT_TRUE(input == new_release.installer);
  // The delta copies the installer's own program from the NSIS stubs, and the
  // payload from the bin, the blocks end to end as there: a small fix makes a
  // small patch.
  EXPECT_LT(patch.size(), 8000u);
}

INSTANTIATE_TEST_SUITE_P(
    Compressors, InstallerModes,
    ::testing::Values(ModeCase{"zlib", "zlib", true}, ModeCase{"solid_zlib", "/SOLID zlib", true},
                      ModeCase{"bzip2", "bzip2", true}, ModeCase{"solid_bzip2", "/SOLID bzip2", true},
                      ModeCase{"lzma", "lzma", true}, ModeCase{"solid_lzma", "/SOLID lzma", true},
                      // Every dictionary makensis offers goes into the encoder as it is.
                      ModeCase{"lzma_1m", "lzma\nSetCompressorDictSize 1", true},
                      ModeCase{"solid_lzma_3m", "/SOLID lzma\nSetCompressorDictSize 3", true},
                      ModeCase{"solid_lzma_12m", "/SOLID lzma\nSetCompressorDictSize 12", true},
                      ModeCase{"lzma_16m", "lzma\nSetCompressorDictSize 16", true},
                      ModeCase{"solid_lzma_64m", "/SOLID lzma\nSetCompressorDictSize 64", true},
                      ModeCase{"final_solid_lzma", "/SOLID /FINAL lzma", true},
                      ModeCase{"lzma_uninstaller", "lzma", true, true},
                      ModeCase{"solid_lzma_uninstaller", "/SOLID lzma", true, true},
                      ModeCase{"solid_zlib_uninstaller", "/SOLID zlib", true, true},
                      ModeCase{"stored", "zlib\nSetCompress off", false}),
    [](const auto& info) { return std::string(info.param.name); });

// gen says when it has done with an input (so the caller may let a mapped
// file's pages go): the new installer once expanded, the old file once the
// base with the stubs is made from it. It reads neither again: inputs wiped
// as soon as it says so give the same patch. Files that are no installer are
// read to the end, and nothing is said.
TEST(InstallerExpansion, GenSaysWhenItHasDoneWithEachInput) {
  struct Case {
    const char* name;
    bool from_installer;  // the old installer itself rather than its bin
  };
  for (const Case& c : {Case{"from the bin", false}, Case{"from the installer", true}}) {
    SCOPED_TRACE(c.name);
    Release old_release = Build("zlib", Payload(false), true);
    Release new_release = Build("zlib", Payload(true), true);
    const Bytes& old_file = c.from_installer ? old_release.installer : old_release.bin;
    const Bytes expected = differ::MakePatch(old_file, new_release.installer);
    Bytes old_copy = old_file, new_copy = new_release.installer;
    std::vector<std::string> done;
    const Bytes patch = differ::MakePatch(old_copy, new_copy, nullptr, nullptr, [&](std::span<const uint8_t> input) {
      Bytes& wiped = input.data() == old_copy.data() ? old_copy : new_copy;
      done.push_back(&wiped == &old_copy ? "old" : "new");
      std::fill(wiped.begin(), wiped.end(), 0xCC);
    });
    EXPECT_EQ(done, (std::vector<std::string>{"new", "old"}));
    EXPECT_TRUE(patch == expected);
  }
  const Bytes old_plain = ToBytes(RandomBytes(5000, 3));
  Bytes new_plain = old_plain;
  new_plain[100] ^= 1;
  int calls = 0;
  differ::MakePatch(old_plain, new_plain, nullptr, nullptr, [&](std::span<const uint8_t>) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// gen from the old installer itself rather than its setup bin: the old
// streams are decoded for the delta's base, so the patch is as small as from
// the bin, and apply decodes the same old file again.
TEST(InstallerExpansion, FromTheOldInstallerItsStreamsAreDecoded) {
  for (const char* compressor : {"lzma", "/SOLID lzma", "/SOLID zlib", "bzip2"}) {
    SCOPED_TRACE(compressor);
    Release old_release = Build(compressor, Payload(false), true);
    Release new_release = Build(compressor, Payload(true), true);
    auto decoded = differ::DecodeInstaller(old_release.installer);
    ASSERT_TRUE(decoded);
    EXPECT_GT(decoded->size(), old_release.bin.size());
    Bytes patch = differ::MakePatch(old_release.installer, new_release.installer);
    Applied a = ApplyPatch(patch, old_release.installer);
    ASSERT_EQ(a.error, "");
    EXPECT_TRUE(a.rebuilt == new_release.installer);
    EXPECT_LT(patch.size(), 8000u);
  }
  EXPECT_FALSE(differ::DecodeInstaller(ToBytes(RandomBytes(5000, 9))));
}

// A setup bin holds the uninstaller an installer writes outside the path the
// bin leaves out: its program and its data, still compressed. The delta's
// base has those streams decoded, so the new installer's uninstaller (its
// header with the uninstall section's texts) is copied rather than carried.
TEST(InstallerExpansion, FromASetupBinItsUninstallersStreamsAreDecoded) {
  // The bins come from the tool's genbin action; the x86-64 Windows build's
  // tool folder holds only its differ.
  if (!testing_support::FileExists(testing_support::ToolProgram("setupmender"))) {
    GTEST_SKIP() << "no setupmender in the tool folder to make setup bins with";
  }
  std::vector<std::string> lines;
  const std::string noise = RandomBytes(24000, 11);
  for (size_t i = 0; i < noise.size(); i += 16) {
    std::string line = "removing part ";
    for (size_t k = i; k < i + 16; ++k) line += "0123456789abcdef"[static_cast<uint8_t>(noise[k]) % 16];
    lines.push_back(line);
  }
  for (const char* compressor : {"/SOLID lzma", "lzma", "/SOLID zlib", "bzip2"}) {
    SCOPED_TRACE(compressor);
    struct Side {
      std::string installer, bin;
    };
    TempDir dir;
    auto make = [&](const std::string& name, bool fixed) {
      testing_support::NsisSpec spec{compressor, {}, true, "remove.exe", lines};
      std::vector<std::string> payload = Payload(fixed);
      for (size_t i = 0; i < payload.size(); ++i) spec.items.push_back({"file" + std::to_string(i), payload[i]});
      Side side{dir.Join(name + ".exe"), dir.Join(name + ".bin")};
      const std::string complaint = testing_support::BuildNsisInstaller(dir.path(), spec, side.installer);
      if (!complaint.empty()) throw std::runtime_error(complaint);
      testing_support::RunResult r = testing_support::RunProgram(
          {testing_support::ToolProgram("setupmender"), "--action=genbin", "--setup=" + side.installer,
           "--bin=" + side.bin});
      if (r.exit_code != 0) throw std::runtime_error("genbin failed: " + r.err);
      return side;
    };
    const Side old_side = make("old", false), new_side = make("new", true);
    const Bytes bin = ToBytes(testing_support::ReadFile(old_side.bin));
    const Bytes installer = ToBytes(testing_support::ReadFile(new_side.installer));
    auto decoded = differ::DecodeKeptUninstallers(bin);
    ASSERT_TRUE(decoded);
    EXPECT_GT(decoded->size(), bin.size() + lines.size() * 30);  // the texts, as UTF-16
    differ::PatchReport report;
    Bytes patch = differ::MakePatch(bin, installer, nullptr, &report);
    EXPECT_EQ(report.old_file, differ::PatchReport::OldFile::kUninstallersDecoded);
    EXPECT_EQ(report.old_decoded_bytes, decoded->size());
    Applied a = ApplyPatch(patch, bin);
    ASSERT_EQ(a.error, "");
    EXPECT_TRUE(a.rebuilt == installer);
    // The texts' 12,000 random hexadecimal digits alone would take 6 KB.
    EXPECT_LT(patch.size(), 5000u);

    // The old file must decode as it did when the patch was made.
    differ::PatchHeader header;
    differ::DeltaStreams streams;
    std::string error;
    ASSERT_TRUE(differ::ReadPatch(patch, &header, &streams, &error)) << error;
    EXPECT_TRUE(header.decoded_uninstallers);
    EXPECT_EQ(header.decoded_size, decoded->size());
    header.decoded_size += 1;
    Bytes rebuilt;
    EXPECT_FALSE(differ::RebuildNewFile(header, streams, bin, &rebuilt, &error));
    EXPECT_NE(error.find("uninstallers decode otherwise"), std::string::npos) << error;
  }
  // A bin with no uninstaller, or whose uninstaller's streams do not decode.
  EXPECT_FALSE(differ::DecodeKeptUninstallers(ToBytes(RandomBytes(5000, 9))));
  Release plain = Build("lzma", Payload(false), true);
  EXPECT_FALSE(differ::DecodeKeptUninstallers(plain.bin));
}

// bzip2 cuts its input into blocks of about 900 kB; NSIS's cut, and runs of
// equal bytes across a cut, come out the same.
TEST(InstallerExpansion, Bzip2StreamsOfManyBlocks) {
  std::string runs(1200000, 'a');
  // No two neighbours equal, then a run of two zeros: the block is full
  // between the two zeros, and NSIS cuts only after the run.
  std::string edge;
  for (size_t i = 0; i < 899980; ++i) edge.push_back(static_cast<char>(i % 250 + 1));
  edge += std::string(2, '\0');
  for (size_t i = 0; i < 1000; ++i) edge.push_back(static_cast<char>(i % 250 + 1));
  for (const char* compressor : {"bzip2", "/SOLID bzip2"}) {
    SCOPED_TRACE(compressor);
    Release r = Build(compressor, {Compressible(2500000, 5), runs, RandomBytes(300000, 6), edge});
    auto expansion = differ::ExpandInstaller(r.installer);
    ASSERT_TRUE(expansion);
    uint64_t expanded = 0;
    for (const auto& seg : expansion->recipes.back().segments) {
      if (seg.codec) expanded += seg.expanded_length;
    }
    EXPECT_GE(expanded, 4600000u);  // the compressible files (random bytes may be stored)
    std::vector<uint8_t> rebuilt;
    std::string error;
    ASSERT_EQ(expansion->recipes.size(), 1u);
    ASSERT_TRUE(differ::RebuildInstaller(expansion->recipes[0], expansion->expanded, &rebuilt, &error)) << error;
    EXPECT_TRUE(rebuilt == r.installer);
  }
}

// Apply's encoders write straight into the new installer, several streams at
// once: a recipe that gives one LZMA stream a byte less room than it codes to
// (and the next a byte more) is refused, and the encoders stay in their places.
TEST(InstallerExpansion, AnLzmaStreamThatOutgrowsItsPlaceIsRefused) {
  Release r = Build("lzma", Payload(true));
  auto expansion = differ::ExpandInstaller(r.installer);
  ASSERT_TRUE(expansion);
  differ::InstallerRecipe& recipe = expansion->recipes.back();
  std::vector<size_t> coded;
  for (size_t i = 0; i < recipe.segments.size(); ++i) {
    if (recipe.segments[i].codec == differ::Codec::kMakensisLzma) coded.push_back(i);
  }
  ASSERT_GE(coded.size(), 3u);  // the install header and the two compressible files
  std::vector<uint8_t> rebuilt;
  std::string error;
  ASSERT_TRUE(differ::RebuildInstaller(recipe, expansion->expanded, &rebuilt, &error)) << error;
  EXPECT_TRUE(rebuilt == r.installer);
  for (size_t k : {size_t{0}, coded.size() - 2}) {
    differ::InstallerRecipe forged = recipe;
    --forged.segments[coded[k]].coded_length;
    ++forged.segments[coded[k + 1]].coded_length;
    EXPECT_FALSE(differ::RebuildInstaller(forged, expansion->expanded, &rebuilt, &error));
    EXPECT_NE(error.find("does not encode"), std::string::npos) << error;
    EXPECT_TRUE(rebuilt.empty());
  }
}

// The installer with the bytes of `stream` replaced by `coded`, its block
// length, total length and CRC made to fit, as makensis would have written it.
Bytes WithStream(const Bytes& installer, const differ::NsisLayout& layout, size_t stream, const Bytes& coded) {
  const differ::NsisStream& s = layout.streams[stream];
  Bytes out(installer.begin(), installer.begin() + s.offset);
  out.insert(out.end(), coded.begin(), coded.end());
  out.insert(out.end(), installer.begin() + s.offset + s.length, installer.end());
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const int64_t growth = static_cast<int64_t>(coded.size()) - static_cast<int64_t>(s.length);
  if (!layout.solid) put32(s.offset - 4, 0x80000000u | static_cast<uint32_t>(coded.size()));
  uint32_t total = 0;
  std::memcpy(&total, out.data() + layout.first_header + 24, 4);
  put32(layout.first_header + 24, static_cast<uint32_t>(total + growth));
  const size_t crc_at = layout.data_end + growth;
  put32(crc_at, static_cast<uint32_t>(crc32(0, out.data() + 512, static_cast<uInt>(crc_at - 512))));
  return out;
}

Bytes RawDeflate(const Bytes& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A stream made by another encoder (deflate at level 1 and memory level 8;
// the LZMA SDK's encoder, whose choices differ from NSIS's) is kept as it is.
TEST(InstallerExpansion, AStreamTheEncoderDoesNotReproduceIsKeptAsItIs) {
  struct Other {
    const char* compressor;
    differ::Codec codec;
  };
  for (const Other& o : {Other{"zlib", differ::Codec::kDeflate}, Other{"lzma", differ::Codec::kMakensisLzma}}) {
    SCOPED_TRACE(o.compressor);
    Release r = Build(o.compressor, Payload(true));
    auto layout = differ::ReadNsisLayout(r.installer);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->streams.size(), 3u);  // install header, two compressed files
    const auto& s = layout->streams[1];
    std::span<const uint8_t> stream = std::span<const uint8_t>(r.installer).subspan(s.offset, s.length);
    differ::CodecSettings settings;
    auto expanded = differ::DecodeStream(o.codec, stream, 1 << 30, &settings);
    ASSERT_TRUE(expanded);
    Bytes other;
    if (o.codec == differ::Codec::kDeflate) {
      other = RawDeflate(*expanded, 1);
    } else {
      other.assign(stream.begin(), stream.begin() + 5);  // the same property bytes
      Bytes coded = differ::EncodeStream(differ::Codec::kLzma, settings, *expanded);
      other.insert(other.end(), coded.begin(), coded.end());
    }
    Bytes installer = WithStream(r.installer, *layout, 1, other);
    ASSERT_TRUE(differ::ReadNsisLayout(installer));

    auto expansion = differ::ExpandInstaller(installer);
    ASSERT_TRUE(expansion);
    size_t codec_segments = 0;
    for (const auto& seg : expansion->recipes.back().segments) codec_segments += seg.codec.has_value();
    EXPECT_EQ(codec_segments, 2u);  // the header and the second file
    Bytes bin = r.bin;
    Bytes patch = differ::MakePatch(bin, installer);
    EXPECT_EQ(VersionOf(patch), differ::kTransformFormatVersion);
    Applied a = ApplyPatch(patch, bin);
    ASSERT_EQ(a.error, "");
    EXPECT_TRUE(a.rebuilt == installer);
  }
}

// Damaged installers are not read as installers; their patch is the plain
// delta, which rebuilds them byte for byte all the same.
TEST(InstallerExpansion, DamagedInstallersGoThroughThePlainDelta) {
  for (const char* compressor : {"zlib", "lzma"}) {
    SCOPED_TRACE(compressor);
    Release r = Build(compressor, Payload(true));
    auto layout = differ::ReadNsisLayout(r.installer);
    ASSERT_TRUE(layout);
    struct Damage {
      const char* name;
      Bytes installer;
    };
    Bytes flipped = r.installer;
    flipped[layout->streams[1].offset + 100] ^= 0x40;
    Bytes truncated(r.installer.begin(), r.installer.begin() + layout->data_end - 10);
    Bytes long_block = r.installer;
    long_block[layout->streams[2].offset - 2] = 0x7F;  // a block length past the end
    Bytes total = r.installer;
    total[layout->first_header + 27] = 0x40;  // a total length past the end
    for (const Damage& d : {Damage{"flipped byte", flipped}, Damage{"truncated", truncated},
                            Damage{"block length", long_block}, Damage{"total length", total}}) {
      SCOPED_TRACE(d.name);
      EXPECT_FALSE(differ::ReadNsisLayout(d.installer));
      EXPECT_FALSE(differ::ExpandInstaller(d.installer));
      Bytes patch = differ::MakePatch(r.bin, d.installer);
      EXPECT_EQ(VersionOf(patch), differ::kFormatVersion);
      Applied a = ApplyPatch(patch, r.bin);
      ASSERT_EQ(a.error, "");
      EXPECT_TRUE(a.rebuilt == d.installer);
    }
  }
}

TEST(NsisLayout, NotAnInstaller) {
  Bytes program = ToBytes(RandomBytes(5000, 9));
  // A first header's signature alone, off the 512-byte grid and on it with a
  // length that does not fit.
  const char magic[] = "\xEF\xBE\xAD\xDENullsoftInst";
  std::memcpy(program.data() + 1000, magic, 16);
  std::memcpy(program.data() + 2052, magic, 16);
  EXPECT_FALSE(differ::ReadNsisLayout(program));
  EXPECT_FALSE(differ::ReadNsisLayout(Bytes{}));
}

uint64_t Get64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
void Put64(Bytes* b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The patch's seventh stream (the transform steps), unpacked.
Bytes StepsOf(const Bytes& p) {
  uint64_t raw = Get64(p, 96 + 6 * 16), packed = Get64(p, 104 + 6 * 16);
  // After the byte naming its coder.
  std::span<const uint8_t> coded(p.data() + p.size() - packed + 1, packed - 1);
  if (p[p.size() - packed] == 0) {
    Bytes out(raw);
    ZSTD_decompress(out.data(), out.size(), coded.data(), coded.size());
    return out;
  }
  differ::CodecSettings settings;
  return differ::DecodeStream(differ::Codec::kLzma, coded, raw + 1, &settings).value_or(Bytes{});
}

// The patch with its steps replaced by `steps`, packed and sealed again.
Bytes WithStepsOf(const Bytes& patch, const Bytes& steps) {
  Bytes p = patch;
  uint64_t packed = Get64(p, 104 + 6 * 16);
  p.resize(p.size() - packed);
  Bytes z(ZSTD_compressBound(steps.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), steps.data(), steps.size(), 3));
  z.insert(z.begin(), 0);  // the coder: zstd
  p.insert(p.end(), z.begin(), z.end());
  Put64(&p, 96 + 6 * 16, steps.size());
  Put64(&p, 104 + 6 * 16, z.size());
  differ_testing::Reseal(p);
  return p;
}

// Forged recipes behind a valid integrity digest, in a patch of an earlier
// build whose step has a compact recipe (tests/data/compact_zlib_installer.patch,
// made by `courgette64.exe -gen` from the setup bin of Payload(false) to the
// zlib installer of Payload(true)): such patches still apply byte for byte.
class ForgedRecipe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    old_ = new Release;
    for (const std::string& item : Payload(false)) old_->bin.insert(old_->bin.end(), item.begin(), item.end());
    patch_ = new Bytes(ToBytes(testing_support::ReadFile(testing_support::SourceDir() +
                                                         "/tools/differ/tests/data/compact_zlib_installer.patch")));
    new_ = new Release{ApplyPatch(*patch_, old_->bin).rebuilt, {}};
  }
  static Bytes Steps() { return StepsOf(*patch_); }
  static Bytes WithSteps(const Bytes& steps) { return WithStepsOf(*patch_, steps); }

  static Release* old_;
  static Release* new_;
  static Bytes* patch_;
};

Release* ForgedRecipe::old_ = nullptr;
Release* ForgedRecipe::new_ = nullptr;
Bytes* ForgedRecipe::patch_ = nullptr;

// Offsets in the steps stream: the delta's size (8) and digest (32), its base
// (1) and the stubs' digest (32), the step count (4), then the step: kind (1),
// output size (8), length (8), recipe.
constexpr size_t kBaseAt = 40, kStubsDigestAt = 41, kStepKindAt = 77, kStepOutputAt = 78, kStepLengthAt = 86,
                 kRecipeAt = 94;

// Where the fields of the compact recipe's first two segments lie: a copy of
// the stub and first header (kind, length), then the install header's
// deflate segment (kind, expanded length, coded length).
struct CompactFields {
  size_t first_length, codec, coded, after_coded;
};

CompactFields FindFields(const Bytes& steps) {
  size_t pos = kRecipeAt;
  uint64_t v = 0;
  differ::GetVarint(steps, &pos, &v);  // the segment count
  CompactFields f{};
  ++pos;  // the copy's kind
  f.first_length = pos;
  differ::GetVarint(steps, &pos, &v);
  f.codec = pos++;
  differ::GetVarint(steps, &pos, &v);
  f.coded = pos;
  differ::GetVarint(steps, &pos, &v);
  f.after_coded = pos;
  return f;
}

TEST_F(ForgedRecipe, IsRefused) {
  ASSERT_EQ(VersionOf(*patch_), differ::kTransformFormatVersion);
  ASSERT_EQ(ApplyPatch(*patch_, old_->bin).error, "");
  ASSERT_EQ(Steps()[kStepKindAt], 2);
  ASSERT_EQ(ApplyPatch(WithSteps(Steps()), old_->bin).error, "");  // the helpers keep an intact patch intact
  const CompactFields fields = FindFields(Steps());
  struct Forgery {
    const char* name;
    size_t at;
    uint8_t value;
    const char* fragment;
  };
  for (const Forgery& f : {
           Forgery{"unknown base", kBaseAt, 4, "unknown delta base"},
           Forgery{"other stubs", kStubsDigestAt + 7, 1, "NSIS stubs of another build"},
           Forgery{"unknown step", kStepKindAt, 9, "unknown transform step"},
           Forgery{"output size", kStepOutputAt, 0x55, "new file's size"},
           Forgery{"unknown codec", fields.codec, 7, "unknown codec"},
           Forgery{"lengths do not add up", fields.first_length, 0x33, "sizes"},
           Forgery{"coded length too long", fields.after_coded - 1, 0x10, "sizes"},
           // The next segment's kind (a copy, 0) is read as the dictionary.
           Forgery{"lzma with a tiny dictionary", fields.codec, 1 ^ 2, "dictionary"},
           Forgery{"makensis lzma with a tiny dictionary", fields.codec, 1 ^ 4, "dictionary"},
           Forgery{"another codec of the same lengths", fields.codec, 1 ^ 3, "does not encode"},
       }) {
    SCOPED_TRACE(f.name);
    Bytes steps = Steps();
    steps[f.at] ^= f.value;
    Applied a = ApplyPatch(WithSteps(steps), old_->bin);
    EXPECT_NE(a.error.find(f.fragment), std::string::npos) << a.error;
  }
  Bytes longer = Steps();
  longer.push_back(0);
  EXPECT_NE(ApplyPatch(WithSteps(longer), old_->bin).error.find("bytes after"), std::string::npos);
  Bytes shorter = Steps();
  shorter.resize(shorter.size() - 1);
  EXPECT_NE(ApplyPatch(WithSteps(shorter), old_->bin).error.find("truncated"), std::string::npos);
}

// Patches made before the compact recipe have a step of kind 1, whose recipe
// has fixed-size numbers and a digest per coded segment: they still apply,
// and a wrong digest is still refused.
TEST_F(ForgedRecipe, TheFixedRecipeOfEarlierPatchesStillApplies) {
  Bytes steps = Steps();
  const uint64_t output = Get64(steps, kStepOutputAt);
  differ::InstallerRecipe recipe;
  std::string error;
  std::span<const uint8_t> compact = std::span<const uint8_t>(steps).subspan(kRecipeAt);
  const uint64_t delta_size = Get64(steps, 0);
  ASSERT_TRUE(differ::ReadInstallerRecipe(compact, differ::RecipeLayout::kCompact, delta_size, output, &recipe,
                                          &error))
      << error;
  uint64_t at = 0;
  for (auto& seg : recipe.segments) {
    if (seg.codec) {
      seg.coded_digest = differ::Sha256(std::span<const uint8_t>(new_->installer).subspan(at, seg.coded_length));
    }
    at += seg.coded_length;
  }
  Bytes fixed;
  differ::WriteInstallerRecipe(recipe, differ::RecipeLayout::kFixed, &fixed);
  Bytes old_steps(steps.begin(), steps.begin() + kRecipeAt);
  old_steps[kStepKindAt] = 1;
  Put64(&old_steps, kStepLengthAt, fixed.size());
  old_steps.insert(old_steps.end(), fixed.begin(), fixed.end());
  Applied a = ApplyPatch(WithSteps(old_steps), old_->bin);
  ASSERT_EQ(a.error, "");
  EXPECT_TRUE(a.rebuilt == new_->installer);

  // The install header's digest, the last field of the first coded segment.
  old_steps[kRecipeAt + 4 + 9 + 1 + 8 + 8 + 4 + 5] ^= 0x20;
  EXPECT_NE(ApplyPatch(WithSteps(old_steps), old_->bin).error.find("does not encode"), std::string::npos);
}

// Framed recipes as gen writes them, forged behind a valid integrity digest:
// lengths that do not fit are refused before anything is built; lengths that
// add up but lay the blocks out otherwise, or a header whose offsets are not
// placed, rebuild another installer, which its digest or encoding refuses.
class ForgedFramedRecipe : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ForgedFramedRecipe, IsRefused) {
  Release old_release = Build(GetParam().compressor, Payload(false));
  Release new_release = Build(GetParam().compressor, Payload(true));
  const Bytes patch = differ::MakePatch(old_release.bin, new_release.installer);
  const Bytes steps = StepsOf(patch);
  ASSERT_EQ(steps[kStepKindAt], static_cast<uint8_t>(differ::TransformStep::Kind::kFramedInstallerStreams));
  const uint64_t delta_size = Get64(steps, 0), output = Get64(steps, kStepOutputAt);
  differ::InstallerRecipe recipe;
  std::string error;
  ASSERT_TRUE(differ::ReadInstallerRecipe(std::span<const uint8_t>(steps).subspan(kRecipeAt),
                                          differ::RecipeLayout::kFramed, delta_size, output, &recipe, &error))
      << error;
  auto serialized = [](const differ::InstallerRecipe& r) {
    Bytes b;
    differ::WriteInstallerRecipe(r, differ::RecipeLayout::kFramed, &b);
    return b;
  };
  auto with = [&](const Bytes& forged) {
    Bytes st(steps.begin(), steps.begin() + kRecipeAt);
    Put64(&st, kStepLengthAt, forged.size());
    st.insert(st.end(), forged.begin(), forged.end());
    return ApplyPatch(WithStepsOf(patch, st), old_release.bin);
  };
  ASSERT_TRUE(serialized(recipe) == Bytes(steps.begin() + kRecipeAt, steps.end()));
  ASSERT_EQ(with(serialized(recipe)).error, "");
  const auto header = std::find_if(recipe.segments.begin(), recipe.segments.end(),
                                   [](const differ::InstallerSegment& seg) { return seg.header; });
  ASSERT_NE(header, recipe.segments.end());
  const size_t h = static_cast<size_t>(header - recipe.segments.begin());
  const bool chain = header->framing == differ::Framing::kChain;
  // The header's own length, and the next block's (in the same chain
  // segment, or the next framed segment).
  auto lengths = [&](differ::InstallerRecipe& r) {
    auto& s = r.segments[h];
    if (chain) return std::pair<uint64_t*, uint64_t*>{&s.blocks[0], s.blocks.size() > 1 ? &s.blocks[1] : nullptr};
    return std::pair<uint64_t*, uint64_t*>{&s.expanded_length, &r.segments[h + 1].expanded_length};
  };
  struct Forgery {
    const char* name;
    std::function<void(differ::InstallerRecipe&)> forge;
    const char* fragment;
  };
  // Blocks moved within a coded segment mostly encode to other bytes; now and
  // then (makensis's installers differ a little from run to run) to a stream
  // of the same length, which the new file's digest then refuses.
  const char* moved = header->codec ? "does not encode|does not have the digest" : "does not have the digest";
  for (const Forgery& f : {
           Forgery{"a length past the input", [&](auto& r) { *lengths(r).first += delta_size; },
                   chain ? "past its input" : "does not fit the files' sizes"},
           Forgery{"a chain that does not add up", [&](auto& r) { *lengths(r).first -= 1; }, "does not add up"},
           Forgery{"lengths that add up, blocks elsewhere",
                   [&](auto& r) {
                     *lengths(r).first -= 1;
                     *lengths(r).second += 1;
                   },
                   moved},
           Forgery{"offsets not placed", [&](auto& r) { r.segments[h].header = false; }, moved},
       }) {
    SCOPED_TRACE(f.name);
    differ::InstallerRecipe forged = recipe;
    if (!chain || header->blocks.size() > 1 || std::string(f.name) != "lengths that add up, blocks elsewhere") {
      f.forge(forged);
      const std::string refused = with(serialized(forged)).error;
      bool named = false;
      for (size_t from = 0, bar;; from = bar + 1) {
        bar = std::string_view(f.fragment).find('|', from);
        named |= refused.find(std::string_view(f.fragment).substr(from, bar - from)) != std::string::npos;
        if (bar == std::string_view::npos) break;
      }
      EXPECT_TRUE(named) << refused;
    }
  }
  // Kind bytes of a framing that does not exist: a third framing, and a
  // header mark on a segment that frames nothing (the first, a copy).
  differ::InstallerRecipe before = recipe;
  before.segments.resize(h);
  const size_t kind_at = serialized(before).size();
  for (const auto& [at, bits] : {std::pair<size_t, uint8_t>{kind_at, 0x30}, {1, 0x40}}) {
    Bytes forged = serialized(recipe);
    forged[at] |= bits;
    EXPECT_NE(with(forged).error.find("unknown framing"), std::string::npos) << with(forged).error;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ForgedFramedRecipe,
                         ::testing::Values(ModeCase{"stored", "zlib\nSetCompress off", false},
                                           ModeCase{"zlib", "zlib", true}, ModeCase{"lzma", "lzma", true},
                                           ModeCase{"solid_lzma", "/SOLID lzma", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
