// setupmender-admin release through the built programs, on real installers
// built with makensis: three old releases (stored, zlib and solid LZMA) to a
// signed zlib release, a damaged old installer, old installers the manifest
// cannot carry, a gen that makes a wrong patch, a run killed part way and
// its rerun, jobs spread by GNU parallel, and an install run fed with a
// manifest entry's switches.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/md5.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/tool_folder.h"
#include "tests/support/trust_anchors.h"
#include "tools/differ/sha256.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FileExists;
using testing_support::FsPath;
using testing_support::PathJoin;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::TempToolDir;
using testing_support::ToolProgram;
using testing_support::WriteFile;

// Goes into the new installer's version resource and is what the manifest must report as the new
// version.
constexpr char kNewVersion[] = "2.0.0.4";

// compressor is the argument of the NSIS SetCompressor command, except for "none", which Script
// handles by itself.
struct OldRelease {
  std::string version, compressor;
};
// The position here is the index used in Releases::olds and in the lists given to ExpectEntries.
// Entries are compared by position, so the manifest must follow this order too.
const std::vector<OldRelease> kOldReleases = {
    {"2.0.0.1", "zlib"}, {"2.0.0.2", "/SOLID lzma"}, {"2.0.0.3", "none"}};

// ${OUTFILE} is not defined in the script, so it has to be supplied when makensis runs. The
// version goes into both the fixed product version and the FileVersion string.
std::string Script(const std::string& version, const std::string& compressor) {
  std::string script = "Unicode true\n";
  // SetCompressor has no value for storing data as it is; SetCompress off does that.
  if (compressor == "none") {
    script += "SetCompress off\n";
  } else {
    script += "SetCompressor " + compressor + "\n";
  }
  return script +
         "OutFile \"${OUTFILE}\"\n"
         "Name \"Sample product\"\n"
         "RequestExecutionLevel user\n"
         "InstallDir \"$LOCALAPPDATA\\SampleProduct\"\n"
         "VIProductVersion \"" + version + "\"\n"
         "VIAddVersionKey \"ProductName\" \"Sample product\"\n"
         "VIAddVersionKey \"FileVersion\" \"" + version + "\"\n"
         "Section\n"
         "  SetOutPath \"$INSTDIR\"\n"
         "  File \"readme.txt\"\n"
         "  File \"app.bin\"\n"
         "SectionEnd\n";
}

// High half of each byte first, so 0x0A gives "0a".
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  const differ::Digest d = differ::Sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return Hex(d.data(), d.size());
}

// jsoncpp's >> throws on malformed text, so a broken manifest or record fails the test instead of
// yielding an empty value.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  in >> value;
  return value;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Drops the carriage return of CRLF output, so lines compare equal whichever line ending the
    // program wrote.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The releases every case starts from, built once per test program.
struct Releases {
  // Holds every installer named below. GetReleases keeps the object until the program ends, so the
  // paths stay valid for all tests.
  TempDir dir;
  std::string new_setup, unsigned_new;
  std::vector<std::string> olds;  // in kOldReleases order
  std::string damaged;            // version 2.0.0.0, payload cut off

  Releases() {
    const std::string src = dir.Join("src");
    fs::create_directories(FsPath(src));
    // Shared by all the releases, so that their app.bin files differ by small edits only.
    const std::string payload = testing_support::RandomBytes(200000, 7);
    for (size_t i = 0; i < kOldReleases.size(); ++i) {
      WriteFile(PathJoin(src, "readme.txt"), "Release " + kOldReleases[i].version + "\n");
      std::string app = payload;
      // Overwrites 16 bytes in place, at 1000, 2000 and 3000: "old release 0..." is 12 + 1 + 3
      // characters, so the file keeps its size.
      app.replace(1000 * (i + 1), 16, "old release " + std::to_string(i) + "...");
      WriteFile(PathJoin(src, "app.bin"), app);
      fs::create_directories(FsPath(dir.Join("old")));
      olds.push_back(PathJoin(dir.Join("old"), "setup-" + kOldReleases[i].version + ".exe"));
      Check(testing_support::BuildInstaller(src, Script(kOldReleases[i].version, kOldReleases[i].compressor),
                                            olds.back()));
    }
    // Built from what the loop's last round left in src; only the version in the script is new.
    const std::string whole = dir.Join("whole-2.0.0.0.exe");
    Check(testing_support::BuildInstaller(src, Script("2.0.0.0", "zlib"), whole));
    const std::string bytes = ReadFile(whole);
    damaged = dir.Join("damaged-2.0.0.0.exe");
    WriteFile(damaged, bytes.substr(0, bytes.size() - bytes.size() / 3));

    WriteFile(PathJoin(src, "readme.txt"), "Release 2.0.0.4 with the fix\n");
    // The untouched payload with eight bytes added at the end, so each old release differs from it
    // at its own edit and at the tail.
    WriteFile(PathJoin(src, "app.bin"), payload + "new code");
    unsigned_new = dir.Join("unsigned-2.0.0.4.exe");
    Check(testing_support::BuildInstaller(src, Script(kNewVersion, "zlib"), unsigned_new));
    // The unsigned build stays beside the signed one; one test releases it, and another has a
    // patch rebuild it in place of the signed file.
    new_setup = dir.Join("setup-2.0.0.4.exe");
    Check(testing_support::TestPki::Get().Sign(unsigned_new, new_setup, "publisher"));
  }

  // BuildInstaller and Sign return an empty string on success. This throws because a gtest ASSERT
  // cannot be used in a constructor.
  static void Check(const std::string& complaint) {
    if (!complaint.empty()) throw std::runtime_error(complaint);
  }
};

const Releases& GetReleases() {
  // Built on the first call. If the constructor throws, the static stays uninitialised and the
  // next test tries again.
  static const Releases releases;
  return releases;
}

class AdminReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dev_root = testing_support::DevelopmentRoot();
    // Skipping returns at once, before anchors_ and out_ are set; gtest then does not run the test
    // body.
    if (!FileExists(dev_root)) GTEST_SKIP() << "no development root in the tool folder";
    anchors_.Set({testing_support::TestPki::Get().Certificate("root"), dev_root});
    out_ = dir_.Join("out");
  }

  // Registry, data and runtime folders all lie in dir_, so runs stay apart from the user's account
  // and from other tests. Programs started with this environment share one registry, which the
  // install test relies on.
  std::vector<std::string> Env() const {
    std::vector<std::string> env = anchors_.Environment();
    env.insert(env.end(), {"SETUPMENDER_REGISTRY_DIR=" + dir_.Join("reg"), "XDG_DATA_HOME=" + dir_.Join("xdg"),
                           "XDG_RUNTIME_DIR=" + dir_.path()});
    return env;
  }

  // The release command of `admin` (the built one by default).
  RunResult Release(std::vector<std::string> args, const std::string& admin = ToolProgram("setupmender-admin")) {
    args.insert(args.begin(), {admin, "release"});
    return RunProgram(args, Env());
  }

  Json::Value Manifest() const { return ParseJson(ReadFile(PathJoin(out_, "manifest.json"))); }

  // What a plain gen run writes for the pair, and the setup bin's MD5.
  std::pair<std::string, std::string> PlainGen(const std::string& old_setup, const std::string& new_setup) {
    // gen writes its "._combine_file.bin" next to the old installer. Working on a copy keeps that
    // file out of the shared "old" folder, which other tests hand to the release command whole.
    const std::string old_copy = dir_.Join("plain-old.exe");
    WriteFile(old_copy, ReadFile(old_setup));
    const std::string patch = dir_.Join("plain.patch");
    RunResult gen = RunProgram({ToolProgram("setupmender"), "--action=gen", "--old=" + old_copy,
                                "--new=" + new_setup, "--patch=" + patch});
    EXPECT_EQ(gen.exit_code, 0) << gen.err;
    // The second value is the digest of gen's combined file, not of the old installer; oldhash in
    // the manifest is compared with it.
    return {ReadFile(patch), base::MD5String(ReadFile(old_copy + "._combine_file.bin"))};
  }

  // Every entry is a patch in the folder with its size and digest, made
  // exactly as gen makes it, with the switches the install action takes.
  void ExpectEntries(const Json::Value& manifest, const std::vector<size_t>& olds, const std::string& extra) {
    const Releases& r = GetReleases();
    const std::string new_md5 = base::MD5String(ReadFile(r.new_setup));
    EXPECT_EQ(manifest["new"]["version"].asString(), kNewVersion);
    EXPECT_EQ(manifest["new"]["md5"].asString(), new_md5);
    // 0 means the signature check accepted the installer, so this helper suits runs made with the
    // signed new_setup.
    EXPECT_EQ(manifest["new"]["signature_code"].asInt(), 0);
    // Fatal, because the loop below indexes `olds` by the manifest's entry number.
    ASSERT_EQ(manifest["entries"].size(), olds.size());
    for (Json::ArrayIndex i = 0; i < manifest["entries"].size(); ++i) {
      const Json::Value& entry = manifest["entries"][i];
      const std::string& oldv = kOldReleases[olds[i]].version;
      SCOPED_TRACE(oldv);
      const auto [plain_patch, bin_md5] = PlainGen(r.olds[olds[i]], r.new_setup);
      const std::string patch = ReadFile(PathJoin(out_, entry["patch"].asString()));
      // Compared byte for byte, which also requires gen to write the same patch each time for the
      // same pair.
      EXPECT_EQ(patch, plain_patch);
      EXPECT_EQ(entry["size"].asUInt64(), patch.size());
      EXPECT_EQ(entry["sha256"].asString(), Sha256Hex(patch));
      EXPECT_EQ(entry["oldv"].asString(), oldv);
      EXPECT_EQ(entry["oldhash"].asString(), bin_md5);
      EXPECT_EQ(entry["newv"].asString(), kNewVersion);
      EXPECT_EQ(entry["newhash"].asString(), new_md5);
      std::vector<std::string> switches;
      for (const Json::Value& s : entry["switches"]) switches.push_back(s.asString());
      // The order counts as well: --extra comes last and is left out entirely when there is
      // nothing to pass on.
      std::vector<std::string> expected = {"--action=install", "--oldv=" + oldv, "--oldhash=" + bin_md5,
                                           std::string("--newv=") + kNewVersion, "--newhash=" + new_md5};
      if (!extra.empty()) expected.push_back("--extra=" + extra);
      EXPECT_EQ(switches, expected);
    }
  }

  // The files of the output folder, hidden working folders left out.
  std::vector<std::string> Published() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(FsPath(out_))) {
      const std::string name = e.path().filename().string();
      // Skips the command's dot folders, such as .checked and .work.
      if (name[0] != '.') names.push_back(name);
    }
    // Directory order is unspecified; sorting makes the result comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  testing_support::TrustAnchors anchors_{dir_};
  std::string out_;
};

TEST_F(AdminReleaseTest, PublishesEveryOldReleaseAndReportsTheDamagedOne) {
  const Releases& r = GetReleases();
  // The folder holds the three releases and the damaged one.
  const std::string folder = PathJoin(r.dir.path(), "old");
  const std::string damaged = PathJoin(folder, "setup-2.0.0.0.exe");
  // Placed in the shared folder for this one run, under a name like the others.
  WriteFile(damaged, ReadFile(r.damaged));
  RunResult run = Release({"--new=" + r.new_setup, "--old=" + folder, "--out=" + out_, "--jobs=2", "--extra=/S"});
  // Removed before any check, so no failed assertion can leave it for the tests that scan the
  // folder. The rerun below also counts on its absence to exit with 0.
  fs::remove(FsPath(damaged));
  // One failed pair makes the exit code 1, yet the three good patches and the manifest are still
  // published.
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "setup-2.0.0.0.exe: gen failed")) << run.err;
  EXPECT_FALSE(Contains(run.err, "warning")) << run.err;
  ExpectEntries(Manifest(), {0, 1, 2}, "/S");
  EXPECT_EQ(Published().size(), 4u);  // three patches and the manifest

  // Not a terminal: one line per pair, then the summary table.
  const std::vector<std::string> lines = Lines(run.out);
  for (const OldRelease& old : kOldReleases) {
    // Exactly one progress line per pair: it begins with version and file name and contains
    // "checked". The table's row is told apart by "published".
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(old.version + " setup-", 0) == 0 && Contains(l, "checked"); }),
              1)
        << run.out;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(old.version + " ", 0) == 0 && Contains(l, "published");
    })) << run.out;
  }
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("2.0.0.0 ", 0) == 0 && Contains(l, "failed");
  })) << run.out;

  // A rerun with the same inputs makes nothing again.
  RunResult rerun = Release({"--new=" + r.new_setup, "--old=" + folder, "--out=" + out_, "--extra=/S"});
  EXPECT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  const std::vector<std::string> rerun_lines = Lines(rerun.out);
  // All three pairs must be reused, and the manifest checked below must match the first run's.
  EXPECT_EQ(std::count_if(rerun_lines.begin(), rerun_lines.end(),
                          [](const std::string& l) { return Contains(l, ": reused, "); }),
            3)
      << rerun.out;
  ExpectEntries(Manifest(), {0, 1, 2}, "/S");
}

TEST_F(AdminReleaseTest, OldInstallersTheManifestCannotCarryAreReported) {
  const Releases& r = GetReleases();
  const std::string twin = dir_.Join("twin-2.0.0.1.exe");  // another build of 2.0.0.1
  {
    const std::string src = dir_.Join("src");
    fs::create_directories(FsPath(src));
    WriteFile(PathJoin(src, "readme.txt"), "rebuilt\n");
    WriteFile(PathJoin(src, "app.bin"), "other bytes");
    // Same version as olds[0] but other contents, so the two cannot be told apart by version.
    ASSERT_EQ(testing_support::BuildInstaller(src, Script("2.0.0.1", "zlib"), twin), "");
    ASSERT_EQ(testing_support::BuildInstaller(src, Script(kNewVersion, "zlib"), dir_.Join("same-version.exe")), "");
  }
  RunResult run = Release({"--new=" + r.new_setup, "--old=" + r.olds[0], "--old=" + twin,
                           "--old=" + dir_.Join("same-version.exe"), "--old=" + r.olds[1], "--old=" + r.new_setup,
                           "--out=" + out_});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(Contains(run.err, "two or more old installers have version 2.0.0.1: setup-2.0.0.1.exe, twin-2.0.0.1.exe"))
      << run.err;
  EXPECT_TRUE(Contains(run.err, "same-version.exe: it has the new installer's version 2.0.0.4")) << run.err;
  EXPECT_TRUE(Contains(run.err, "note: skipped " + r.new_setup + ": it is the new installer")) << run.err;
  ExpectEntries(Manifest(), {1}, "");
}

TEST_F(AdminReleaseTest, AnUnsignedNewInstallerIsAWarningWithTheVerdict) {
  const Releases& r = GetReleases();
  RunResult run = Release({"--new=" + r.unsigned_new, "--old=" + r.olds[2], "--out=" + out_});
  // A rejected signature does not stop the release; the patch is published and the code recorded
  // in the manifest.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(Contains(run.err, "warning: the new installer fails the install action's signature check")) << run.err;
  // This is the opening of VerdictSummary's line: code, meaning, then the trust status by name and
  // number.
  EXPECT_TRUE(Contains(run.err, "code 5 (signature rejected), TRUST_E_NOSIGNATURE (0x800B0100)")) << run.err;
  EXPECT_EQ(Manifest()["new"]["signature_code"].asInt(), 5);
  EXPECT_EQ(Manifest()["entries"].size(), 1u);
}

TEST_F(AdminReleaseTest, UsageErrors) {
  const Releases& r = GetReleases();
  // In order: nothing given, no old installer, no new one, no output folder, zero jobs, two modes
  // that exclude each other, --pair with two old installers, and an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--new=" + r.new_setup, "--out=" + out_},
      {"--old=" + r.olds[0], "--out=" + out_},
      {"--new=" + r.new_setup, "--old=" + r.olds[0]},
      {"--new=" + r.new_setup, "--old=" + r.olds[0], "--out=" + out_, "--jobs=0"},
      {"--new=" + r.new_setup, "--old=" + r.olds[0], "--out=" + out_, "--merge", "--print-jobs"},
      {"--new=" + r.new_setup, "--old=" + r.olds[0], "--old=" + r.olds[1], "--out=" + out_, "--pair"},
      {"--new=" + r.new_setup, "--old=" + r.olds[0], "--out=" + out_, "--bogus"},
  };
  for (const auto& args : cases) EXPECT_EQ(Release(args).exit_code, 2) << ::testing::PrintToString(args);
  // The command line is well formed but the new installer does not exist, so this is a failure
  // with 1 and not a usage error.
  RunResult no_version = Release({"--new=" + r.damaged + ".missing", "--old=" + r.olds[0], "--out=" + out_});
  EXPECT_EQ(no_version.exit_code, 1);
}

#ifndef _WIN32
// The stand-ins below are shell scripts that write to the paths they are
// given and signal the run; under Wine those are Windows paths and Windows
// processes, which a host script can neither open nor signal.

// A tool folder of the test's own: the built programs, with `gen_differ` as
// the body of the "courgette64.exe" that gen runs.
std::unique_ptr<TempToolDir> ToolsWithGenDiffer(const std::string& gen_differ) {
  // The folder belongs to the returned object, so the caller must hold it until the program
  // started from it has finished.
  auto tools = std::make_unique<TempToolDir>();
  tools->AddBuilt("setupmender-admin");
  tools->AddBuilt("courgette.exe");
  tools->AddScript("courgette64.exe", gen_differ);
  return tools;
}

TEST_F(AdminReleaseTest, APatchThatDoesNotRebuildTheNewInstallerIsNotPublished) {
  const Releases& r = GetReleases();
  // A patch that applies, but rebuilds the unsigned build instead.
  const std::string real = PathJoin(testing_support::ToolDir(), "courgette64.exe");
  // gen calls the differ as -gen OLD NEW PATCH. The script passes on $2 and $4 and puts the
  // unsigned build in place of $3, so the patch is valid but leads to the wrong file.
  auto tools = ToolsWithGenDiffer("exec '" + real + "' -gen \"$2\" '" + r.unsigned_new + "' \"$4\"\n");
  RunResult run = Release({"--new=" + r.new_setup, "--old=" + r.olds[0], "--old=" + r.olds[1], "--out=" + out_},
                          PathJoin(tools->path(), "setupmender-admin"));
  EXPECT_EQ(run.exit_code, 1);
  // One line for each of the two pairs and nothing else, which also rules out a warning about the
  // signature.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  EXPECT_TRUE(Contains(run.err, "setup-2.0.0.1.exe: the patch does not rebuild the new installer")) << run.err;
  // The manifest is still written, with no entries, and the rejected patches do not appear beside
  // it.
  EXPECT_EQ(Manifest()["entries"].size(), 0u);
  EXPECT_EQ(Published(), std::vector<std::string>{"manifest.json"});

  // A differ that writes no patch at all fails gen.
  auto broken = ToolsWithGenDiffer("echo 'cannot write' >&2\nexit 1\n");
  RunResult failed = Release({"--new=" + r.new_setup, "--old=" + r.olds[0], "--out=" + out_},
                             PathJoin(broken->path(), "setupmender-admin"));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(Contains(failed.err, "setup-2.0.0.1.exe: gen failed (exit status 1)")) << failed.err;
}

TEST_F(AdminReleaseTest, AnInterruptedRunLeavesOnlyCompleteFilesAndTheRerunFinishesIt) {
  const Releases& r = GetReleases();
  // The second gen kills the release command (gen's parent, field 4 of
  // /proc/PID/stat) while it runs.
  const std::string real = PathJoin(testing_support::ToolDir(), "courgette64.exe");
  const std::string mark = dir_.Join("first-gen-ran");
  // The first call leaves the mark and runs the real differ; the second finds the mark and kills.
  // cut counts fields by single spaces, which works as long as the program name in field 2 of the
  // stat line contains none.
  auto tools = ToolsWithGenDiffer("if [ -e '" + mark + "' ]; then kill -KILL $(cut -d' ' -f4 /proc/$PPID/stat); exit 1; fi\n"
                                  "touch '" + mark + "'\nexec '" + real + "' \"$@\"\n");
  const std::string folder = PathJoin(r.dir.path(), "old");
  // One job at a time, so the first pair is finished before the second gen starts. With more jobs
  // the number of records checked below would depend on timing.
  RunResult killed = Release({"--new=" + r.new_setup, "--old=" + folder, "--out=" + out_, "--jobs=1"},
                             PathJoin(tools->path(), "setupmender-admin"));
  EXPECT_NE(killed.exit_code, 0);
  // No manifest yet, and every record names a complete patch.
  EXPECT_FALSE(FileExists(PathJoin(out_, "manifest.json")));
  size_t records = 0;
  for (const auto& e : fs::directory_iterator(FsPath(PathJoin(out_, ".checked")))) {
    const Json::Value record = ParseJson(ReadFile(e.path().string()));
    const std::string patch = ReadFile(PathJoin(out_, record["patch"].asString()));
    EXPECT_EQ(Sha256Hex(patch), record["sha256"].asString());
    ++records;
  }
  EXPECT_EQ(records, 1u);
  // The one complete patch; a half-made one must not show up among the published files.
  EXPECT_EQ(Published().size(), 1u);

  // Uses the regular built program, whose differ does not kill. The first pair is taken over from
  // its record, and only the remaining ones are made.
  RunResult rerun = Release({"--new=" + r.new_setup, "--old=" + folder, "--out=" + out_});
  EXPECT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  EXPECT_TRUE(Contains(rerun.out, "2.0.0.1 setup-2.0.0.1.exe: reused")) << rerun.out;
  EXPECT_TRUE(Contains(rerun.out, "2.0.0.2 setup-2.0.0.2.exe: checked")) << rerun.out;
  ExpectEntries(Manifest(), {0, 1, 2}, "");
  // The working folder of the killed run must be gone as well once a run completes.
  EXPECT_FALSE(fs::exists(FsPath(PathJoin(out_, ".work"))));
}

TEST_F(AdminReleaseTest, JobsSpreadByGnuParallelMergeIntoTheSameManifest) {
  const Releases& r = GetReleases();
  const std::string folder = PathJoin(r.dir.path(), "old");
  RunResult jobs = Release({"--print-jobs", "--new=" + r.new_setup, "--old=" + folder, "--out=" + out_});
  ASSERT_EQ(jobs.exit_code, 0) << jobs.err;
  // One command line for each old installer, ready to be run on its own.
  ASSERT_EQ(Lines(jobs.out).size(), 3u) << jobs.out;
  const std::string job_file = dir_.Join("jobs.txt");
  WriteFile(job_file, jobs.out);
  std::vector<std::string> env = Env();
  env.push_back("HOME=" + dir_.path());  // parallel keeps its state there
  // --halt now,fail=1 ends everything at the first failing job, so a bad pair shows in parallel's
  // exit code.
  RunResult parallel = RunProgram({GNU_PARALLEL, "--will-cite", "-j3", "--halt", "now,fail=1", "-a", job_file}, env);
  ASSERT_EQ(parallel.exit_code, 0) << parallel.out << parallel.err;
  // The jobs leave only patches and records; the manifest is the merge's work.
  EXPECT_FALSE(FileExists(PathJoin(out_, "manifest.json")));

  // --extra appears here although the jobs were printed without it: it affects the switches in the
  // manifest, not the patches.
  RunResult merge = Release({"--merge", "--new=" + r.new_setup, "--old=" + folder, "--out=" + out_, "--extra=/S"});
  EXPECT_EQ(merge.exit_code, 0) << merge.out << merge.err;
  ExpectEntries(Manifest(), {0, 1, 2}, "/S");

  // A pair whose job has not run leaves the merge short.
  fs::remove_all(FsPath(PathJoin(out_, ".checked")));
  RunResult short_merge = Release({"--merge", "--new=" + r.new_setup, "--old=" + r.olds[0], "--out=" + out_});
  EXPECT_EQ(short_merge.exit_code, 1);
  EXPECT_TRUE(Contains(short_merge.err, "no checked patch")) << short_merge.err;
}

TEST_F(AdminReleaseTest, OnATerminalEachPairShowsItsPhaseAndTheRunABar) {
  const Releases& r = GetReleases();
  // script(1) gives the command a terminal of its own.
  const std::string command = "'" + ToolProgram("setupmender-admin") + "' release '--new=" + r.new_setup +
                              "' '--old=" + r.olds[0] + "' '--old=" + r.olds[2] + "' '--out=" + out_ + "'";
  // -e passes on the command's exit code, -c takes the command, and /dev/null receives the
  // typescript.
  RunResult run = RunProgram({"script", "-qec", command, "/dev/null"}, Env());
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // ESC[2K clears the line before its new text, so nothing of a longer earlier text remains.
  EXPECT_TRUE(Contains(run.out, "\x1b[2K2.0.0.1 setup-2.0.0.1.exe: gen 0 s")) << run.out;
  EXPECT_TRUE(Contains(run.out, "\x1b[2K2.0.0.3 setup-2.0.0.3.exe: check 0 s")) << run.out;
  // ESC[3A moves up three lines: one for each of the two pairs and one for the bar.
  EXPECT_TRUE(Contains(run.out, "\x1b[3A")) << run.out;  // the block is redrawn in place
  EXPECT_TRUE(Contains(run.out, "\x1b[2K[" + std::string(30, '#') + "] 2/2 pairs")) << run.out;
  EXPECT_FALSE(Contains(run.out, "pairs to make")) << run.out;  // the line a log gets instead
  ExpectEntries(Manifest(), {0, 2}, "");
}

TEST_F(AdminReleaseTest, AnInstallRunAcceptsAManifestEntryAsItStands) {
  const Releases& r = GetReleases();
  RunResult run = Release({"--new=" + r.new_setup, "--old=" + r.olds[1], "--out=" + out_, "--extra=/S"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A copy, because Manifest() returns a temporary and a reference into it would dangle.
  const Json::Value entry = Manifest()["entries"][0];

  // The user's machine: the product key, the old installer in its container,
  // the tool folder with the published patch as "update.patch".
  TempToolDir tools;
  tools.AddBuilt("courgette.exe");
  // The install run finds the patch under this fixed name, not under the one it was published
  // with.
  WriteFile(PathJoin(tools.path(), "update.patch"), ReadFile(PathJoin(out_, entry["patch"].asString())));
  const std::string product = dir_.Join("product");
  const std::string data = PathJoin(PathJoin(product, entry["oldv"].asString()), "Data");
  fs::create_directories(FsPath(data));
  fs::create_directories(FsPath(dir_.Join("xdg")));
  const std::string admin = ToolProgram("setupmender-admin");
  // The old installer goes into the container under its prefixed name. The key's default value
  // then gives the product folder, and Version selects the subfolder of that folder which holds
  // Data.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{admin, "container", "pack", PathJoin(data, "sysmodel.bin"),
                                 "TVIme_BackUp_installbak.exe=" + r.olds[1]},
        {admin, "reg", "add", "HKLM\\Software\\TorvaInput", "/ve", "/d", product, "/f"},
        {admin, "reg", "add", "HKLM\\Software\\TorvaInput", "/v", "Version", "/d", entry["oldv"].asString(), "/f"}}) {
    RunResult setup = RunProgram(step, Env());
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
  }
  const std::string started = dir_.Join("started.txt");
  const std::string runner = dir_.Join("runner.sh");
  // Records its arguments one per line instead of starting the rebuilt installer, so the test can
  // see how it would have been launched.
  testing_support::WriteExecutable(runner, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + started + "'\n");

  std::vector<std::string> argv = {tools.Tool()};
  // The switches go in exactly as the manifest lists them, with nothing added or quoted; that is
  // what the test is about.
  for (const Json::Value& s : entry["switches"]) argv.push_back(s.asString());
  std::vector<std::string> env = Env();
  env.push_back("SETUPMENDER_PE_RUNNER=" + runner);
  RunResult install = RunProgram(argv, env);
  EXPECT_EQ(install.exit_code, 0) << install.err;
  // The installer rebuilt from the container's old copy and the patch must equal the signed
  // release byte for byte.
  EXPECT_EQ(ReadFile(PathJoin(tools.path(), "setup_new.exe")), ReadFile(r.new_setup));
  // "/S" comes from the manifest's --extra switch and follows the tool's own /NOMUTEX.
  EXPECT_EQ(Lines(ReadFile(started)),
            (std::vector<std::string>{PathJoin(tools.path(), "setup_new.exe"), "/NOMUTEX", "/S"}));
}
#endif

}  // namespace
