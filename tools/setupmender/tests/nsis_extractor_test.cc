// The setup bin of real installers built with makensis: every item rule,
// nested ".tcpf" archives, the compression modes, and the failures of a run.
// The extraction runs in this process, with "7z.dll" beside the test program.
#include "tools/setupmender/nsis_extractor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/logging.h"
#include "platform/text.h"
#include "tests/support/nsis_fixtures.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::BuildNsisInstaller;
using testing_support::BuildZip;
using testing_support::FileExists;
using testing_support::FsPath;
using testing_support::PathJoin;
using testing_support::NsisItem;
using testing_support::NsisSpec;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::ZipEntry;

// Builds real NSIS installers, runs NsisExtractor over them in this process and compares the bin,
// byte for byte, with a string joined from the contents of the items that should be kept. That
// string has no names, lengths or separators, so a wrong choice, order or duplicate shows up as a
// plain mismatch. Tests of successful runs use the fixture and its temporary folder, while
// failures are mostly driven by tables whose functions prepare damaged inputs. Messages are caught
// through a process-wide log sink, so an ErrorMessages object is created after the inputs are
// built and just before the extraction it watches.
std::vector<std::string>* g_lines = nullptr;
// The function takes no object, so it reaches the current list through the global. It must not run
// while g_lines is null, which the order of steps in ErrorMessages prevents.
void Capture(const std::string& line) { g_lines->push_back(line); }

// The ERROR messages written during a scope, without their prefixes.
class ErrorMessages {
 public:
  ErrorMessages() {
    // The list is set before the sink is installed, so the first captured line already has
    // somewhere to go. Two of these objects must not overlap, because the inner destructor would
    // clear the pointer that the outer one still needs.
    g_lines = &lines_;
    previous_ = base::SetLogSinkForTesting(Capture);
  }
  ~ErrorMessages() {
    // The old sink returns before the pointer is cleared; in the other order, a line logged in
    // between would be pushed through null.
    base::SetLogSinkForTesting(previous_);
    g_lines = nullptr;
  }
  // The prefix is taken to end at the first ")] ", so a later ")] " inside the message is kept. A
  // line ending in ")] Open tcpf failed\r\n" gives "Open tcpf failed".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      // The line end is CR LF on Windows.
      const size_t start = line.find(")] ") + 3;
      const size_t end = line.find_last_not_of("\r\n") + 1;
      out.push_back(line.substr(start, end - start));
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
  base::LogSink previous_ = nullptr;
};

std::u16string U16(const std::string& s) { return platform::Utf8ToUtf16(s); }

// The 64-bit machines, x64 and ARM64, need the PE32+ layout and the others get PE32. The overlay
// carries the number in decimal, "machine 34404" for 0x8664, so that no image is dropped as a copy
// of another and hides the result of the machine check.
std::string Pe(uint16_t machine) {
  testing_support::PeSpec spec;
  spec.machine = machine;
  spec.pe32_plus = machine == 0x8664 || machine == 0xAA64;
  spec.overlay = "machine " + std::to_string(machine);  // distinct contents
  return testing_support::BuildPe(spec).bytes;
}

// An ARM64 image whose header offset at 60 points past its end.
std::string PeWithOffsetPastEnd() {
  std::string pe = Pe(0xAA64);
  // The stored offset is the image size minus 100: in an image of 1000 bytes it would be 900, with
  // 100 bytes left from there to the end. RuleItems expects this image to be written although its
  // machine is ARM64.
  uint32_t offset = static_cast<uint32_t>(pe.size() - 100);
  // Byte 60 is where the DOS header keeps the 32-bit position of the PE header. Copying the bytes
  // avoids an unaligned write into the string.
  std::memcpy(&pe[60], &offset, sizeof offset);
  return pe;
}

// One flag covers both reasons for leaving an item out, an exclusion rule or content already
// written, so a false value does not tell which applied.
struct RuleItem {
  NsisItem item;
  bool written;  // reaches the bin (first copy of its content)
};

// Items covering every rule, in script order, with whether each is written.
std::vector<RuleItem> RuleItems() {
  // The order matters, since the first copy of a content wins: dup1.txt is written and
  // dir2\dup2.txt is not. Near misses mark the edges of the rules: helper.dat and System.dll.bak
  // are kept although they sit in the plug-in folder, and thumb.exe is kept although two other
  // 32-bit ARM machine values are dropped.
  const std::string shared = "same bytes at two paths";
  // Used at two paths, both expected to be left out: the copy must not get in just because the
  // first one was rejected.
  const std::string arm64 = Pe(0xAA64);
  return {
      {{"readme.txt", "plain text"}, true},
      {{"sub\\data.bin", RandomBytes(3000, 1)}, true},
      {{"$PLUGINSDIR\\System.dll", "system plug-in"}, false},
      {{"$PLUGINSDIR\\InstallOptions.dll", "options plug-in"}, false},
      {{"$PLUGINSDIR\\helper.dat", "plug-in folder file"}, true},
      {{"$PLUGINSDIR\\System.dll.bak", "suffix goes on"}, true},
      {{"conf\\Punctures.INI", "letter case"}, false},
      {{"conf\\mypunctures.ini", "longer name"}, false},
      {{"data\\tvim_InputStr.bin", "input strings"}, false},
      {{"bin_ARM64\\tool.dat", "arm folder"}, false},
      {{"lib\\core_Arm.dll", "arm name"}, false},
      {{"x64\\app.exe", Pe(0x8664)}, true},
      {{"arm64.exe", arm64}, false},
      {{"armnt.exe", Pe(0x01C4)}, false},
      {{"arm.exe", Pe(0x01C0)}, false},
      {{"thumb.exe", Pe(0x01C2)}, true},
      {{"copy\\arm64.exe", arm64}, false},
      {{"offset_past_end.exe", PeWithOffsetPastEnd()}, true},
      {{"dup1.txt", shared}, true},
      {{"dir2\\dup2.txt", shared}, false},
      {{"empty1.txt", ""}, false},
      {{"empty2.txt", ""}, false},
      {{"\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87\\\xE5\x90\x8D.txt", "non-ASCII name"}, true},
  };
}

// GoogleTest makes a new fixture object for each test, so dir_ starts empty every time, but
// installers built within one test share it and need different names.
class NsisExtractorTest : public ::testing::Test {
 protected:
  // Builds an installer; the test fails when makensis does.
  std::string Installer(const NsisSpec& spec, const std::string& name = "setup.exe") {
    // The work folder is named after the installer, which keeps the scripts and inputs of several
    // builds in one test apart.
    std::string work = dir_.Join(name + ".work");
    std::filesystem::create_directories(FsPath(work));
    std::string out = dir_.Join(name);
    std::string error = BuildNsisInstaller(work, spec, out);
    // This check does not stop the test, so the path is returned even after a failed build and the
    // extraction that follows will probably fail as well.
    EXPECT_EQ(error, "");
    return out;
  }

  bool Extract(const std::string& setup, const std::string& bin) {
    return NsisExtractor::ExtractSetupToBin(U16(setup), U16(bin));
  }

  TempDir dir_;
};

TEST_F(NsisExtractorTest, EveryRuleInEveryCompressionModeGivesTheSameBin) {
  NsisSpec spec;
  // The uninstaller is added to the installer but not to the expected bytes, so the comparison
  // also proves that it stays out of the bin.
  spec.with_uninstaller = true;
  std::string expected;
  for (const RuleItem& r : RuleItems()) {
    spec.items.push_back(r.item);
    if (r.written) expected += r.item.bytes;
  }
  for (const std::string& compressor : testing_support::AllNsisCompressors()) {
    SCOPED_TRACE(compressor);
    spec.compressor = compressor;
    // The size is the same in every pass, so the hash is what separates the names. It also keeps
    // whatever characters the compressor setting contains out of the file name.
    std::string name = "setup_" + std::to_string(expected.size()) + "_" +
                       std::to_string(std::hash<std::string>()(compressor)) + ".exe";
    std::string setup = Installer(spec, name);
    std::string bin = setup + ".bin";
    // Created inside the loop, so messages from one compressor are not counted against the next.
    // If the assertion below leaves the test early, the destructor still restores the sink.
    ErrorMessages errors;
    ASSERT_TRUE(Extract(setup, bin));
    EXPECT_EQ(ReadFile(bin), expected);
    EXPECT_TRUE(errors.messages().empty());
  }
}

TEST_F(NsisExtractorTest, TwoRunsInOneProcessGiveIdenticalBins) {
  NsisSpec spec;
  // c.txt repeats the content of a.txt and is dropped, giving "first" + "second". Contents
  // remembered from the first run would make the second bin come out short, which is what the
  // second extraction checks.
  spec.items = {{"a.txt", "first"}, {"b.txt", "second"}, {"c.txt", "first"}};
  std::string setup = Installer(spec);
  ASSERT_TRUE(Extract(setup, dir_.Join("one.bin")));
  ASSERT_TRUE(Extract(setup, dir_.Join("two.bin")));
  EXPECT_EQ(ReadFile(dir_.Join("one.bin")), "firstsecond");
  EXPECT_EQ(ReadFile(dir_.Join("two.bin")), "firstsecond");
}

TEST_F(NsisExtractorTest, InstallerWithNothingWrittenGivesEmptyBin) {
  NsisSpec spec;
  spec.with_uninstaller = true;
  spec.items = {{"punctures.ini", "x"}, {"empty.txt", ""}, {"a_arm\\b", "y"}};
  std::string setup = Installer(spec);
  // A successful run replaces the old file even when it has nothing to write, unlike a failed run,
  // which leaves it as it was.
  WriteFile(dir_.Join("out.bin"), "old contents");
  ASSERT_TRUE(Extract(setup, dir_.Join("out.bin")));
  EXPECT_EQ(ReadFile(dir_.Join("out.bin")), "");
}

TEST_F(NsisExtractorTest, NestedArchivesAreReplacedByTheirMembers) {
  TempDir zips;
  // A second-level archive: opened by a ZIP handler of its own.
  std::string inner = BuildZip(
      zips.path(),
      {{"deep/", ""}, {"deep/deep.txt", "second level"}, {"deep/x_ARM.txt", "arm member"}});
  // Members take the place of their archive, in archive order, and pass the same rules as
  // installer items. "dir/again.txt" is missing from the result because top.txt already supplied
  // its bytes, so duplicates are tracked across the installer and its archives. The upper-case
  // ".TCPF" must be recognised too.
  std::string outer = BuildZip(zips.path(), {{"dir/", ""},
                                             {"dir/m1.txt", "member one"},
                                             {"dir/sub/", ""},
                                             {"dir/sub/m2.bin", RandomBytes(5000, 2)},
                                             {"dir/inner.TCPF", inner},
                                             {"dir/again.txt", "top item"},
                                             {"punctures.ini", "excluded member"},
                                             {"after.txt", "after inner"}});
  NsisSpec spec;
  spec.items = {{"top.txt", "top item"},
                {"pkg\\content.tcpf", outer},
                {"broken.tcpf", "not a zip archive at all"},
                {"bottom.txt", "bottom item"}};
  std::string setup = Installer(spec);
  ErrorMessages errors;
  ASSERT_TRUE(Extract(setup, dir_.Join("out.bin")));
  EXPECT_EQ(ReadFile(dir_.Join("out.bin")),
            "top item"
            "member one" +
                RandomBytes(5000, 2) +
                "second level"
                "after inner"
                "bottom item");
  // The archive that cannot be opened adds no bytes and one message, yet the run succeeds.
  // LastErrorText is therefore not a sign of failure by itself; the return value is.
  EXPECT_EQ(errors.messages(), std::vector<std::string>{"Open tcpf failed"});
  EXPECT_EQ(NsisExtractor::LastErrorText(), u"Open tcpf failed");
}

TEST_F(NsisExtractorTest, ArchiveThatContainsItselfEndsAtTheNestingLimit) {
  // Each level holds the next; far deeper than any real package.
  TempDir zips;
  std::string level = BuildZip(zips.path(), {{"leaf.txt", "leaf"}});
  // Twenty wraps around the leaf archive make 21 levels, five more than are opened. Each text is
  // different, so none is dropped as a duplicate.
  for (int i = 0; i < 20; ++i) {
    level =
        BuildZip(zips.path(), {{"n" + std::to_string(i) + ".tcpf", level},
                               {"l" + std::to_string(i) + ".txt", "level " + std::to_string(i)}});
  }
  NsisSpec spec;
  spec.items = {{"deep.tcpf", level}};
  std::string setup = Installer(spec);
  ErrorMessages errors;
  ASSERT_TRUE(Extract(setup, dir_.Join("out.bin")));
  // Sixteen levels are opened (the outermost holds level 19, the sixteenth
  // level 4); the archive inside the sixteenth is not.
  std::string expected;
  // Every level lists its inner archive before its text, so the deepest opened level is written
  // first: "level 4", then "level 5", up to "level 19".
  for (int i = 4; i <= 19; ++i) expected += "level " + std::to_string(i);
  EXPECT_EQ(ReadFile(dir_.Join("out.bin")), expected);
  EXPECT_EQ(errors.messages(), std::vector<std::string>{"Open tcpf failed"});
}

// A prefix ending in "#" is completed with one of the two paths; for other prefixes path_is_setup
// is not read. The lambdas capture nothing, as a plain function pointer requires, so all they need
// arrives as arguments.
struct FailureCase {
  const char* name;
  // Prepares the inputs in `dir`; returns {setup path, bin path}.
  std::pair<std::string, std::string> (*prepare)(const TempDir& dir, const std::string& good);
  const char* message_prefix;  // the message before the path
  bool path_is_setup;          // the path after "#" is the setup path (else the bin path)
};

// The failure table relies on the names made here: "good.exe" and the folder "work". Random
// contents hardly compress, so the two items make up at least 40000 bytes of the file and a cut
// near its end falls in item data. Inside fixture tests the member of the same name hides this
// function.
std::string Installer(const TempDir& dir) {
  NsisSpec spec;
  spec.items = {{"a.txt", RandomBytes(20000, 3)}, {"b.txt", RandomBytes(20000, 4)}};
  std::string out = dir.Join("good.exe");
  std::filesystem::create_directories(FsPath(dir.Join("work")));
  EXPECT_EQ(BuildNsisInstaller(dir.Join("work"), spec, out), "");
  return out;
}

// The messages separate two stages: "Open archive file failed #" means the setup path could not be
// opened as a file, and "Open archive failed" means its contents were not accepted as an archive.
// An empty file belongs to the second.
const FailureCase kFailureCases[] = {
    {"missing setup",
     [](const TempDir& d, const std::string&) {
       return std::pair{d.Join("none.exe"), d.Join("o.bin")};
     },
     "Open archive file failed #", true},
    {"folder as setup",
     [](const TempDir& d, const std::string&) {
       return std::pair{d.Join("work"), d.Join("o.bin")};
     },
     "Open archive file failed #", true},
    {"parent reference in setup",
     [](const TempDir& d, const std::string&) {
       // The path leads to the good installer, so the parent reference itself is what must be
       // refused, not a missing file.
       return std::pair{PathJoin(d.Join("work"), PathJoin("..", "good.exe")), d.Join("o.bin")};
     },
     "Open archive file failed #", true},
    {"empty file",
     [](const TempDir& d, const std::string&) {
       WriteFile(d.Join("empty.exe"), "");
       return std::pair{d.Join("empty.exe"), d.Join("o.bin")};
     },
     "Open archive failed", false},
    {"not an installer",
     [](const TempDir& d, const std::string&) {
       WriteFile(d.Join("random.exe"), "MZ" + RandomBytes(50000, 5));
       return std::pair{d.Join("random.exe"), d.Join("o.bin")};
     },
     "Open archive failed", false},
    {"installer cut inside its header",
     [](const TempDir& d, const std::string& good) {
       std::string bytes = ReadFile(good);
       // The stub and the first header stay; the archive's own header is cut.
       size_t first_header = bytes.find("NullsoftInst");
       EXPECT_NE(first_header, std::string::npos);
       WriteFile(d.Join("cut.exe"), bytes.substr(0, first_header + 40));
       return std::pair{d.Join("cut.exe"), d.Join("o.bin")};
     },
     "Open archive failed", false},
    {"bin in a missing folder",
     [](const TempDir& d, const std::string& good) {
       return std::pair{good, PathJoin(d.Join("no"), "o.bin")};
     },
     "Open bin file failed #", false},
    {"bin with a parent reference",
     [](const TempDir& d, const std::string& good) {
       // The folder "work" exists, so the ".." is the reason for the failure, unlike the case
       // above.
       return std::pair{good, PathJoin(d.Join("work"), PathJoin("..", "o.bin"))};
     },
     "Open bin file failed #", false},
    {"bin is a folder",
     [](const TempDir& d, const std::string& good) {
       return std::pair{good, d.Join("work")};
     },
     "Open bin file failed #", false},
};

TEST(NsisExtractorFailures, EachFailureHasItsMessageAndLeavesAnExistingBinAlone) {
  TempDir dir;
  std::string good = Installer(dir);
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    auto [setup, bin] = c.prepare(dir, good);
    // True when nothing stands at the bin path yet. This depends on the removal at the end of each
    // pass, as several cases share "o.bin".
    bool bin_is_file = !std::filesystem::exists(FsPath(bin));
    // Cases about the bin path itself get no earlier file: one has no folder to hold it, and in
    // the others the path must be tested as prepared.
    if (bin_is_file && std::string(c.message_prefix) != "Open bin file failed #") {
      WriteFile(bin, "kept");
    }
    ErrorMessages errors;
    EXPECT_FALSE(NsisExtractor::ExtractSetupToBin(U16(setup), U16(bin)));
    std::string expected = c.message_prefix;
    if (expected.back() == '#') expected += c.path_is_setup ? setup : bin;
    EXPECT_EQ(errors.messages(), std::vector<std::string>{expected});
    EXPECT_EQ(NsisExtractor::LastErrorText(), U16(expected));
    // For a refused bin path no file was placed beforehand, so one found here was made by the run
    // and fails the comparison with "kept".
    if (bin_is_file && std::filesystem::is_regular_file(FsPath(bin))) {
      EXPECT_EQ(ReadFile(bin), "kept");
      std::filesystem::remove(FsPath(bin));
    }
  }
}

// The device opens normally, so the expected message is the one for writing, not "Open bin file
// failed #".
TEST(NsisExtractorFailures, BinThatCannotBeWrittenFailsTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: Windows has no device that opens like a file and fails every write";
#endif
  TempDir dir;
  std::string good = Installer(dir);
  ErrorMessages errors;
  // Opens like any file; every write fails with "no space left".
  EXPECT_FALSE(NsisExtractor::ExtractSetupToBin(U16(good), u"/dev/full"));
  EXPECT_EQ(errors.messages(), std::vector<std::string>{"Write bin file failed #/dev/full"});
  EXPECT_EQ(NsisExtractor::LastErrorText(), u"Write bin file failed #/dev/full");
}

TEST(NsisExtractorFailures, TruncatedInstallerFailsWithoutWritingAPartialBin) {
  TempDir dir;
  std::string good = Installer(dir);
  // The second item is 20000 random bytes near the end of the file, so losing the last 10000
  // damages it and leaves a.txt whole.
  std::string bytes = ReadFile(good);
  // Cut inside the second item's data: the archive opens, extraction fails
  // after the first item; the bin path keeps what it held.
  WriteFile(dir.Join("cut.exe"), bytes.substr(0, bytes.size() - 10000));
  WriteFile(dir.Join("o.bin"), "previous bin");
  ErrorMessages errors;
  EXPECT_FALSE(NsisExtractor::ExtractSetupToBin(U16(dir.Join("cut.exe")), U16(dir.Join("o.bin"))));
  EXPECT_EQ(ReadFile(dir.Join("o.bin")), "previous bin");
  // Output begun before the failure must not be left behind under a temporary name.
  EXPECT_EQ(testing_support::NamesEndingWith(dir.path(), ".partial"), std::vector<std::string>{});
  ASSERT_FALSE(errors.messages().empty());
  // rfind with position 0 tests for a prefix; the rest of this first message is left open.
  EXPECT_EQ(errors.messages()[0].rfind("Extract Error:", 0), 0u) << errors.messages()[0];
  // The failure text, which the install action reports, names the item.
  EXPECT_EQ(errors.messages().back(), "Extract item failed #b.txt");
  EXPECT_EQ(NsisExtractor::LastErrorText(), u"Extract item failed #b.txt");
}

// A ZIP whose member holding `marker` has one byte of its data changed: the
// member is stored as is (random bytes do not deflate), so the change fails
// the member's checksum.
std::string ZipWithDamagedMember(const std::string& work, const std::vector<ZipEntry>& entries,
                                 const std::string& marker) {
  std::string zip = BuildZip(work, entries);
  const size_t at = zip.find(marker);
  EXPECT_NE(at, std::string::npos);
  // The changed byte is in the middle of the marker, at 2000 of 4000 for kDamaged. XOR with a
  // nonzero value is sure to change it, and the length stays the same, so the offsets in the ZIP
  // remain valid.
  zip[at + marker.size() / 2] ^= 0x5A;
  return zip;
}

struct NestedFaultCase {
  const char* name;
  // The installer's items, given the folder for the archives.
  std::vector<NsisItem> (*items)(const std::string& work);
  const char* fault;  // the run's failure text
};

// Serves both as the content of a member and as the marker to find it by, so it has to appear
// unchanged inside the archive.
const std::string kDamaged = RandomBytes(4000, 11);

// The failure text joins the item path and the member path at every level, with the "/" of ZIP
// names turned into "\".
const NestedFaultCase kNestedFaultCases[] = {
    {"damaged member",
     [](const std::string& work) {
       return std::vector<NsisItem>{
           {"first.txt", "first item"},
           {"pkg\\content.tcpf",
            ZipWithDamagedMember(work, {{"dir/ok.txt", "whole member"}, {"dir/bad.bin", kDamaged}},
                                 kDamaged)},
           {"last.txt", "last item"}};
     },
     "Extract item failed #pkg\\content.tcpf\\dir\\bad.bin"},
    {"damaged member of an archive inside the archive",
     [](const std::string& work) {
       // The damage is done before the outer archive is built, so the outer checksum matches the
       // damaged bytes and the fault appears only at deep.bin.
       std::string inner = ZipWithDamagedMember(work, {{"deep.bin", kDamaged}}, kDamaged);
       return std::vector<NsisItem>{
           {"outer.tcpf", BuildZip(work, {{"a.txt", "member a"}, {"in/inner.tcpf", inner}})}};
     },
     "Extract item failed #outer.tcpf\\in\\inner.tcpf\\deep.bin"},
    {"archive cut inside a member",
     [](const std::string& work) {
       std::string zip = BuildZip(work, {{"big.bin", kDamaged}, {"after.txt", "after"}});
       // Keeps 1000 of the member's 4000 bytes and loses the ZIP directory at the end. The archive
       // is still expected to open and then fail the run at big.bin, unlike contents that are no
       // ZIP at all, which are skipped with a message.
       return std::vector<NsisItem>{{"cut.tcpf", zip.substr(0, zip.find(kDamaged) + 1000)}};
     },
     "Extract item failed #cut.tcpf\\big.bin"},
};

TEST_F(NsisExtractorTest, NestedFailuresFailTheRunAndSayWhy) {
  for (const NestedFaultCase& c : kNestedFaultCases) {
    SCOPED_TRACE(c.name);
    TempDir zips;
    NsisSpec spec;
    spec.items = c.items(zips.path());
    // The position in the table gives "nested_0.exe", "nested_1.exe" and so on, because all passes
    // build in the same fixture folder.
    const std::string setup = Installer(spec, std::string("nested_") + std::to_string(&c - kNestedFaultCases) + ".exe");
    const std::string bin = dir_.Join("out.bin");
    WriteFile(bin, "previous bin");
    ErrorMessages errors;
    EXPECT_FALSE(Extract(setup, bin));
    EXPECT_EQ(NsisExtractor::LastErrorText(), U16(c.fault));
    ASSERT_FALSE(errors.messages().empty());
    // Other messages may come first; the last one must equal the failure text.
    EXPECT_EQ(errors.messages().back(), c.fault);
    // The damaged bytes never reach the bin path.
    EXPECT_EQ(ReadFile(bin), "previous bin");
    EXPECT_EQ(testing_support::NamesEndingWith(dir_.path(), ".partial"), std::vector<std::string>{});
  }
}

}  // namespace
