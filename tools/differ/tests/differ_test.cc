// The differ program end to end: patches made with -gen rebuild the new file
// with -apply byte for byte, and a patch that does not fit, or is truncated or
// damaged, is refused without leaving anything at the output path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/nsis_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/x86_code.h"
#include "tools/differ/tests/patch_reseal.h"

namespace {

using testing_support::FileExists;
using testing_support::RandomBytes;
using testing_support::Repeated;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::ToolDir;
using testing_support::WriteFile;

std::string Differ() { return ToolDir() + "/courgette.exe"; }

RunResult Gen(const std::string& old_path, const std::string& new_path, const std::string& patch) {
  return RunProgram({ToolDir() + "/courgette64.exe", "-gen", old_path, new_path, patch});
}

RunResult Apply(const std::string& old_path, const std::string& patch, const std::string& new_path) {
  return RunProgram({Differ(), "-apply", old_path, patch, new_path});
}

// The names in `dir`, to see that no temporary file is left behind.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file with one line of error text and nothing else.
void ExpectOneErrorLine(const RunResult& r, const std::string& fragment) {
  EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.out, "");
}

std::string Edited(std::string s) {
  s.replace(1000, 40, RandomBytes(40, 7));       // changed bytes
  s.insert(20000, RandomBytes(3000, 8));          // inserted stretch
  s.erase(40000, 5000);                           // removed stretch
  s.append(RandomBytes(100, 9));                  // grown at the end
  return s;
}

struct RoundTripCase {
  const char* name;
  std::string old_bytes;
  std::string new_bytes;
};

class DifferRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(DifferRoundTrip, RebuildsTheNewFileExactly) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.Join("old"), c.old_bytes);
  WriteFile(dir.Join("new"), c.new_bytes);
  RunResult gen = Gen(dir.Join("old"), dir.Join("new"), dir.Join("patch"));
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  EXPECT_EQ(gen.err, "");
  RunResult apply = Apply(dir.Join("old"), dir.Join("patch"), dir.Join("rebuilt"));
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_EQ(ReadFile(dir.Join("rebuilt")), c.new_bytes);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"new", "old", "patch", "rebuilt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, DifferRoundTrip,
    ::testing::Values(
        RoundTripCase{"identical", RandomBytes(100000, 1), RandomBytes(100000, 1)},
        RoundTripCase{"empty_old", "", RandomBytes(5000, 2)},
        RoundTripCase{"empty_new", RandomBytes(5000, 3), ""},
        RoundTripCase{"both_empty", "", ""},
        RoundTripCase{"one_byte_old", "x", "xyx"},
        RoundTripCase{"unrelated_random", RandomBytes(70000, 4), RandomBytes(90000, 5)},
        RoundTripCase{"small_edits", RandomBytes(100000, 6), Edited(RandomBytes(100000, 6))},
        RoundTripCase{"repetitive", Repeated("abcd", 30000) + std::string(50000, '\0'),
                      std::string(60000, '\0') + Repeated("abce", 30000)},
        RoundTripCase{"new_repeats_old", RandomBytes(20000, 10),
                      RandomBytes(20000, 10) + RandomBytes(20000, 10)},
        // Code whose calls moved: the patch goes with the branch filter.
        RoundTripCase{"x86_calls_moved", testing_support::X86CallCode(20000, 14),
                      testing_support::X86CallCode(20000, 14, 5000, 333)},
        RoundTripCase{"real_program_edited", ReadFile("/usr/bin/ls"), Edited(ReadFile("/usr/bin/ls"))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DifferPatch, MovedCallsGoThroughTheBranchFilter) {
  TempDir dir;
  WriteFile(dir.Join("old"), testing_support::X86CallCode(20000, 15));
  WriteFile(dir.Join("new"), testing_support::X86CallCode(20000, 15, 100, 50));
  ASSERT_EQ(Gen(dir.Join("old"), dir.Join("new"), dir.Join("patch")).exit_code, 0);
  std::string patch = ReadFile(dir.Join("patch"));
  ASSERT_GT(patch.size(), 16u);
  EXPECT_EQ(patch.substr(12, 4), std::string("\x03\x00\x00\x00", 4));  // flags: the branch filter, coders named
  // The calls' displacements all changed; with the filter they are the same.
  EXPECT_LT(patch.size(), 1000u);
}

TEST(DifferPatch, SmallEditMakesASmallPatch) {
  TempDir dir;
  std::string old_bytes = RandomBytes(500000, 11);
  std::string new_bytes = old_bytes;
  new_bytes[250000] ^= 0x55;
  WriteFile(dir.Join("old"), old_bytes);
  WriteFile(dir.Join("new"), new_bytes);
  ASSERT_EQ(Gen(dir.Join("old"), dir.Join("new"), dir.Join("patch")).exit_code, 0);
  EXPECT_LT(ReadFile(dir.Join("patch")).size(), 1000u);
}

// An installer rebuilt from another installer's bytes: the payload of the old
// one laid end to end stands for its setup bin.
TEST(DifferPatch, InstallerFromPayloadOfTheOldOne) {
  TempDir dir;
  testing_support::NsisSpec old_spec{"zlib", {{"a.dll", RandomBytes(30000, 12)}, {"b.txt", "version 1\n"}}};
  testing_support::NsisSpec new_spec{"zlib", {{"a.dll", Edited(RandomBytes(60000, 12))}, {"b.txt", "version 2\n"}}};
  ASSERT_EQ(testing_support::BuildNsisInstaller(dir.path(), old_spec, dir.Join("old.exe")), "");
  ASSERT_EQ(testing_support::BuildNsisInstaller(dir.path(), new_spec, dir.Join("new.exe")), "");
  WriteFile(dir.Join("old.bin"), old_spec.items[0].bytes + old_spec.items[1].bytes);
  for (const char* old_name : {"old.bin", "old.exe"}) {
    SCOPED_TRACE(old_name);
    ASSERT_EQ(Gen(dir.Join(old_name), dir.Join("new.exe"), dir.Join("patch")).exit_code, 0);
    ASSERT_EQ(Apply(dir.Join(old_name), dir.Join("patch"), dir.Join("rebuilt.exe")).exit_code, 0);
    EXPECT_EQ(ReadFile(dir.Join("rebuilt.exe")), ReadFile(dir.Join("new.exe")));
  }
}

// Patches in tests/data were made by the Linux build (`courgette64.exe -gen`
// over the inputs below): "format1_*" by earlier builds, whose streams are all
// zstd frames, and "coders_*" by this one, whose streams name their coder
// (made again only when the way patches are made changes). Every build
// applies both, and every build makes the latter byte for byte from the same
// inputs, so a patch made on one build applies on the other.
struct StoredPatchCase {
  const char* name;
  std::string old_bytes;
  std::string new_bytes;
};

class DifferStoredPatch : public ::testing::TestWithParam<StoredPatchCase> {
 protected:
  std::string Stored(const std::string& made_by) const {
    return ReadFile(testing_support::SourceDir() + "/tools/differ/tests/data/" + made_by + "_" + GetParam().name +
                    ".patch");
  }
};

TEST_P(DifferStoredPatch, AppliesOnThisBuild) {
  for (const char* made_by : {"format1", "coders"}) {
    SCOPED_TRACE(made_by);
    TempDir dir;
    WriteFile(dir.Join("old"), GetParam().old_bytes);
    WriteFile(dir.Join("patch"), Stored(made_by));
    RunResult r = Apply(dir.Join("old"), dir.Join("patch"), dir.Join("rebuilt"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir.Join("rebuilt")) == GetParam().new_bytes);
  }
}

TEST_P(DifferStoredPatch, ThisBuildMakesTheSameBytes) {
  TempDir dir;
  WriteFile(dir.Join("old"), GetParam().old_bytes);
  WriteFile(dir.Join("new"), GetParam().new_bytes);
  RunResult r = Gen(dir.Join("old"), dir.Join("new"), dir.Join("patch"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir.Join("patch")) == Stored("coders"));
}

INSTANTIATE_TEST_SUITE_P(
    MadeOnLinux, DifferStoredPatch,
    ::testing::Values(StoredPatchCase{"random", RandomBytes(60000, 31), Edited(RandomBytes(60000, 31))},
                      // with the branch filter
                      StoredPatchCase{"code", testing_support::X86CallCode(20000, 14),
                                      testing_support::X86CallCode(20000, 14, 5000, 333)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DifferPatch, PathsWithBlanks) {
  TempDir dir;
  std::filesystem::create_directory(dir.Join("a folder"));
  std::string base = dir.Join("a folder") + "/";
  WriteFile(base + "old setup.bin", RandomBytes(20000, 13));
  WriteFile(base + "new setup.exe", Edited(RandomBytes(60000, 13)));
  ASSERT_EQ(Gen(base + "old setup.bin", base + "new setup.exe", base + "up date.patch").exit_code, 0);
  ASSERT_EQ(Apply(base + "old setup.bin", base + "up date.patch", base + "re built.exe").exit_code, 0);
  EXPECT_EQ(ReadFile(base + "re built.exe"), ReadFile(base + "new setup.exe"));
}

TEST(DifferPatch, OutputGetsTheModeOfAnOrdinaryNewFile) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX file modes; a Windows file takes its folder's access list";
#else
  TempDir dir;
  WriteFile(dir.Join("old"), "old");
  WriteFile(dir.Join("new"), "new");
  ASSERT_EQ(Gen(dir.Join("old"), dir.Join("new"), dir.Join("patch")).exit_code, 0);
  ASSERT_EQ(Apply(dir.Join("old"), dir.Join("patch"), dir.Join("rebuilt")).exit_code, 0);
  mode_t mask = umask(0);
  umask(mask);
  for (const char* name : {"patch", "rebuilt"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.Join(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << name;
  }
#endif
}

// Refusals: the differ exits 1 with one line, and the output path keeps what
// it had (nothing, or an older file), with no temporary file left beside it.
// Over random bytes, and over code whose patch goes with the branch filter.
class DifferRefusal : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const bool code = GetParam();
    old_bytes_ = code ? testing_support::X86CallCode(40000, 20) : RandomBytes(200000, 20);
    WriteFile(dir_.Join("old"), old_bytes_);
    std::string new_bytes = code ? testing_support::X86CallCode(40000, 20, 3000, 77) : Edited(old_bytes_);
    if (code) new_bytes.replace(100000, 5000, RandomBytes(5000, 21));  // a body worth cutting and flipping
    WriteFile(dir_.Join("new"), new_bytes);
    ASSERT_EQ(Gen(dir_.Join("old"), dir_.Join("new"), dir_.Join("patch")).exit_code, 0);
    patch_ = ReadFile(dir_.Join("patch"));
    ASSERT_EQ(patch_[12], code ? 3 : 2);  // flags: the branch filter, coders named
  }

  // Applies `patch` to `old`; expects a refusal naming `fragment` and checks
  // that an absent output stays absent and an existing one is untouched.
  void ExpectRefused(const std::string& patch, const std::string& old_bytes, const std::string& fragment) {
    WriteFile(dir_.Join("bad.patch"), patch);
    WriteFile(dir_.Join("base"), old_bytes);
    for (bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "over an existing file" : "no file there");
      std::filesystem::remove(dir_.Join("out"));
      if (existing) WriteFile(dir_.Join("out"), "earlier contents");
      auto before = Listing(dir_.path());
      RunResult r = Apply(dir_.Join("base"), dir_.Join("bad.patch"), dir_.Join("out"));
      EXPECT_EQ(r.exit_code, 1);
      ExpectOneErrorLine(r, fragment);
      if (existing) {
        EXPECT_EQ(ReadFile(dir_.Join("out")), "earlier contents");
      } else {
        EXPECT_FALSE(FileExists(dir_.Join("out")));
      }
      EXPECT_EQ(Listing(dir_.path()), before);
    }
  }

  TempDir dir_;
  std::string old_bytes_;
  std::string patch_;
};

TEST_P(DifferRefusal, AnotherOldFile) {
  std::string other = old_bytes_;
  other[100] ^= 1;
  ExpectRefused(patch_, other, "made for another old file");
  ExpectRefused(patch_, old_bytes_.substr(1), "made for another old file");
}

// Each refusal names the check that refused the patch.
TEST_P(DifferRefusal, TruncatedPatch) {
  ASSERT_EQ(patch_[8], 1);  // format version 1: a header of 224 bytes
  struct Cut {
    size_t keep;
    const char* reason;
  };
  for (const Cut& cut : {Cut{0, "not a patch file (bad magic)"}, Cut{7, "not a patch file (bad magic)"},
                         Cut{100, "the patch is truncated (header incomplete)"},
                         Cut{224, "the patch is truncated (its streams end early)"},
                         Cut{patch_.size() / 2, "the patch is truncated (its streams end early)"},
                         Cut{patch_.size() - 1, "the patch is truncated (its streams end early)"}}) {
    SCOPED_TRACE(cut.keep);
    ExpectRefused(patch_.substr(0, cut.keep), old_bytes_, cut.reason);
  }
}

TEST_P(DifferRefusal, BitFlippedPatch) {
  // Every byte after the version is covered by the integrity digest, which
  // refuses a flip there before anything reads the flipped field.
  const char* kDigest = "the patch is damaged (integrity digest mismatch)";
  struct Flip {
    const char* field;
    size_t at;
    const char* reason;
  };
  for (const Flip& flip : {Flip{"magic", 3, "not a patch file (bad magic)"},
                           Flip{"version", 9, "unsupported patch format version 4097"},
                           Flip{"old size", 17, kDigest}, Flip{"old file's digest", 40, kDigest},
                           Flip{"new file's digest", 70, kDigest}, Flip{"a stream's size", 100, kDigest},
                           Flip{"integrity digest", 200, kDigest}, Flip{"first body byte", 224, kDigest},
                           Flip{"body", patch_.size() / 2, kDigest}, Flip{"last byte", patch_.size() - 1, kDigest}}) {
    SCOPED_TRACE(flip.field);
    std::string bad = patch_;
    bad[flip.at] ^= 0x10;
    ExpectRefused(bad, old_bytes_, flip.reason);
  }
}

// A byte after the last stream, behind a digest that covers it.
TEST_P(DifferRefusal, TrailingBytes) {
  std::string bad = patch_ + "x";
  differ_testing::Reseal(bad);
  ExpectRefused(bad, old_bytes_, "the patch is damaged (bytes after its last stream)");
}

// The new file is written out while its digest is checked: a rebuilt file
// that does not match is refused after it was written, and what was written
// goes with it.
TEST_P(DifferRefusal, RebuiltFileOfAnotherDigest) {
  std::string bad = patch_;
  bad[70] ^= 0x10;  // the new file's digest
  differ_testing::Reseal(bad);
  ExpectRefused(bad, old_bytes_, "the rebuilt file does not have the digest the patch names");
}

TEST_P(DifferRefusal, MissingOldFile) {
  RunResult r = Apply(dir_.Join("no such file"), dir_.Join("patch"), dir_.Join("out"));
  EXPECT_EQ(r.exit_code, 1);
  ExpectOneErrorLine(r, "no such file");
  EXPECT_FALSE(FileExists(dir_.Join("out")));
}

INSTANTIATE_TEST_SUITE_P(Patches, DifferRefusal, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "with_filter" : "without_filter"; });

TEST(DifferCommandLine, UsageErrors) {
  TempDir dir;
  WriteFile(dir.Join("a"), "a");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-gen", dir.Join("a"), dir.Join("a")}, {"-diff", "a", "b", "c"},
        {"-apply", "a", "b", "c", "d"}, {"-explain", dir.Join("a"), dir.Join("a")}}) {
    std::vector<std::string> argv{Differ()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_code, 2);
    ExpectOneErrorLine(r, "usage:");
  }
}

// -explain writes the patch -gen writes and says on standard output what it
// found: the images of both files, how they paired, the references of each
// kind and what the kept patch is.
TEST(DifferExplain, NamesWhatItFound) {
  const std::string fixtures = DIFFER_PE_FIXTURES;
  struct Case {
    const char* name;
    std::string old_bytes;
    std::string new_bytes;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"release", ReadFile(fixtures + "/pe_program_1.exe"), ReadFile(fixtures + "/pe_program_2.exe"),
       {"old images: 1\n", "new images: 1\n", "x64", "pairs: 1\n", "old 0 -> new 0: ", "rel32", "rva",
        "predicted exactly", "kept: executable map", ".text", "outside images: 0, 0\n"}},
      {"no_executables", RandomBytes(60000, 41), Edited(RandomBytes(60000, 41)),
       {"old file: taken as it is\n", "old images: 0\n", "new images: 0\n", "pairs: 0\n",
        "not made (no old image has a twin)", "kept: plain", "outside images: "}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir.Join("old"), c.old_bytes);
    WriteFile(dir.Join("new"), c.new_bytes);
    RunResult r = RunProgram({ToolDir() + "/courgette64.exe", "-explain", dir.Join("old"), dir.Join("new"),
                              dir.Join("explained")});
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    // Standard output is text: lines end in CR LF on Windows.
    std::string out = r.out;
    std::erase(out, '\r');
    for (const std::string& s : c.says) EXPECT_NE(out.find(s), std::string::npos) << c.name << ": " << s << "\n" << out;
    ASSERT_EQ(Gen(dir.Join("old"), dir.Join("new"), dir.Join("made")).exit_code, 0);
    EXPECT_TRUE(ReadFile(dir.Join("explained")) == ReadFile(dir.Join("made"))) << c.name;
  }
}

TEST(DifferCommandLine, GenIntoAMissingFolderFails) {
  TempDir dir;
  WriteFile(dir.Join("a"), "a");
  RunResult r = Gen(dir.Join("a"), dir.Join("a"), dir.Join("missing/patch"));
  EXPECT_EQ(r.exit_code, 1);
  ExpectOneErrorLine(r, "cannot create");
}

}  // namespace
