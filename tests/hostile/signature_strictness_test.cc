// A correctly signed installer with unsigned bytes smuggled into its
// certificate table (text appended after the signature, the table's size
// grown over it): refused by "setupmender-admin signature FILE" and by an
// install run, which must not start it. The same runs with the installer as
// signed pass, so the refusal is the table's doing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/md5.h"
#include "tests/support/container_fixture.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/tool_folder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::ToolDir;
using testing_support::WriteFile;

// The old version goes into the old installer, the registry and the name of the product's folder,
// so all three have to agree.
constexpr char kOldVersion[] = "2.0.0.1";
constexpr char kNewVersion[] = "2.0.0.2";

// The File line packs the readme.txt present at build time. SetUp rewrites that file between its
// two builds, so the installers differ in content as well as in version.
std::string Script(const std::string& version) {
  return "Unicode true\n"
         "OutFile \"${OUTFILE}\"\n"
         "RequestExecutionLevel user\n"
         "InstallDir \"$LOCALAPPDATA\\StrictnessProduct\"\n"
         "VIProductVersion \"" + version + "\"\n"
         "VIAddVersionKey \"ProductName\" \"Strictness product\"\n"
         "VIAddVersionKey \"FileVersion\" \"" + version + "\"\n"
         "Section\n"
         "  SetOutPath \"$INSTDIR\"\n"
         "  File \"readme.txt\"\n"
         "SectionEnd\n";
}

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

void Put32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// The signed installer with 950 KB of text after its signature entry and the
// certificate table's size grown by as much; nothing the digest covers changes.
std::string GrownTable(const std::string& signed_file) {
  const size_t optional = Get32(signed_file, 0x3C) + 24;
  // The optional header starts with a 16-bit magic, so the remainder keeps the low half of the
  // 32-bit read; 0x20B marks PE32+.
  const bool pe32_plus = Get32(signed_file, optional) % 0x10000 == 0x20B;
  const size_t directory = optional + (pe32_plus ? 112 : 96) + 4 * 8;
  // Whole 49-byte repeats are added until the limit is reached, so the text ends at 972846 bytes,
  // 46 more than 950 * 1024. The size field is therefore grown by text.size(), not by the limit.
  std::string text;
  while (text.size() < 950 * 1024) text += "[autorun]\nrun=http://example.invalid/payload.exe\n";
  // Appending at the end of the file extends the table only because the table is the last thing in
  // it.
  std::string grown = signed_file + text;
  Put32(grown, directory + 4, Get32(signed_file, directory + 4) + uint32_t(text.size()));
  return grown;
}

// SetUp prepares one old installer and two forms of the new one, signed and grown. The grown form
// is made from the signed file's bytes, so both carry the same signature and differ only in the
// table.
class SignatureStrictness : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dev_root = testing_support::DevelopmentRoot();
    if (!testing_support::FileExists(dev_root)) GTEST_SKIP() << "no development root in the tool folder";
    const auto& pki = testing_support::TestPki::Get();
    bundle_ = dir_.Join("trust.pem");
    testing_support::WriteTrustBundle(bundle_, {pki.Certificate("root"), dev_root});

    WriteFile(dir_.Join("readme.txt"), "first release\n");
    old_setup_ = dir_.Join("old.exe");
    ASSERT_EQ(testing_support::BuildInstaller(dir_.path(), Script(kOldVersion), old_setup_), "");
    WriteFile(dir_.Join("readme.txt"), "second release\n");
    ASSERT_EQ(testing_support::BuildInstaller(dir_.path(), Script(kNewVersion), dir_.Join("new-unsigned.exe")), "");
    signed_ = dir_.Join("new-signed.exe");
    ASSERT_EQ(pki.Sign(dir_.Join("new-unsigned.exe"), signed_, "publisher"), "");
    grown_ = dir_.Join("new-grown.exe");
    WriteFile(grown_, GrownTable(ReadFile(signed_)));
  }

  // All state lives under the given home, so runs with different homes share no registry or data.
  // The runner path is set in each case, but only Install creates the script.
  std::vector<std::string> Env(const std::string& home) const {
    return {"SETUPMENDER_REGISTRY_DIR=" + home + "/registry", "SSL_CERT_FILE=" + bundle_, "SSL_CERT_DIR=",
            "XDG_DATA_HOME=" + home + "/data", "XDG_RUNTIME_DIR=" + home + "/run",
            "SETUPMENDER_PE_RUNNER=" + home + "/runner.sh"};
  }

  RunResult Admin(const std::string& home, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{ToolDir() + "/setupmender-admin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, Env(home));
  }

  // One install run on a fresh machine whose differ "rebuilds" `new_setup`.
  struct InstallRun {
    RunResult result;
    bool started;  // the new installer was started
  };

  // Lays out the installed product, replaces the differ with a script and runs the install action.
  // The marker is checked before returning, while the local home still exists.
  InstallRun Install(const std::string& new_setup) const {
    TempDir home;
    for (const char* sub : {"registry", "data", "run", "product"}) {
      fs::create_directories(home.Join(sub));
    }
    fs::permissions(home.Join("run"), fs::perms::owner_all, fs::perm_options::replace);
    // This script takes the place of whatever would start the installer: it ignores its arguments
    // and leaves a marker file, so the installer itself is not executed.
    WriteFile(home.Join("runner.sh"), "#!/bin/sh\ntouch \"" + home.Join("started") + "\"\n");
    fs::permissions(home.Join("runner.sh"), fs::perms::owner_all);
    const std::string version_folder = home.Join("product") + "/" + kOldVersion;
    fs::create_directories(version_folder + "/Data");
    testing_support::WriteProductContainer(version_folder + "/Data", ReadFile(old_setup_));
    // The default value names the product folder and Version names the subfolder in it; together
    // they lead to the container written above.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"reg", "add", "HKLM\\Software\\TorvaInput", "/ve", "/d", home.Join("product"), "/f"},
             {"reg", "add", "HKLM\\Software\\TorvaInput", "/v", "Version", "/d", kOldVersion, "/f"}}) {
      RunResult r = Admin(home.path(), args);
      // The ASSERT macros need a function that returns void, so the checks in this helper use
      // EXPECT and the run carries on after a failure.
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }

    testing_support::TempToolDir tools;
    WriteFile(tools.path() + "/update.patch", "the differ stand-in ignores it");
    // The script copies the chosen installer to its fourth argument, the output path, so the patch
    // content plays no part.
    tools.AddScript("courgette.exe", "cp \"" + new_setup + "\" \"$4\"\n");
    RunResult bin = RunProgram({ToolDir() + "/setupmender", "--action=genbin", "--setup=" + old_setup_,
                                "--bin=" + home.Join("old.bin")});
    EXPECT_EQ(bin.exit_code, 0) << bin.err;
    // The old hash is taken from the bin generated out of the old installer, not from the
    // installer itself. The new hash is computed from the very file the script delivers, so it
    // matches for the grown installer too and cannot be the cause of its refusal.
    RunResult r = RunProgram({tools.Tool(), "--action=install", std::string("--oldv=") + kOldVersion,
                              "--oldhash=" + base::MD5String(ReadFile(home.Join("old.bin"))),
                              std::string("--newv=") + kNewVersion,
                              "--newhash=" + base::MD5String(ReadFile(new_setup))},
                             Env(home.path()));
    return {r, testing_support::FileExists(home.Join("started"))};
  }

  TempDir dir_;
  // These are paths, including signed_ and grown_; the file contents are read where they are
  // needed.
  std::string bundle_, old_setup_, signed_, grown_;
};

TEST_F(SignatureStrictness, GrownTableIsRefusedBySignatureCheck) {
  TempDir home;
  fs::create_directories(home.Join("run"));
  fs::permissions(home.Join("run"), fs::perms::owner_all, fs::perm_options::replace);
  RunResult intact = Admin(home.path(), {"signature", signed_});
  EXPECT_EQ(intact.exit_code, 0) << intact.err;
  EXPECT_EQ(intact.out.substr(0, intact.out.find('\n') + 1), "0\n");  // the code, then the verdict
  RunResult grown = Admin(home.path(), {"signature", grown_});
  EXPECT_EQ(grown.exit_code, 1) << grown.err;
  EXPECT_EQ(grown.out.substr(0, grown.out.find('\n') + 1), "5\n");
}

TEST_F(SignatureStrictness, GrownTableIsNotStartedByAnInstallRun) {
  // The signed installer has to get as far as being started, which shows that the layout, the
  // hashes and the runner work. Without that, a missing marker in the grown run would prove
  // nothing.
  InstallRun intact = Install(signed_);
  EXPECT_EQ(intact.result.exit_code, 0) << intact.result.err;
  EXPECT_TRUE(intact.started);

  InstallRun grown = Install(grown_);
  EXPECT_EQ(grown.result.exit_code, 1);
  // The message ties the failure to the signature stage; exit status 1 alone could come from an
  // earlier step.
  EXPECT_NE(grown.result.err.find("Verify Signature Fail"), std::string::npos) << grown.result.err;
  EXPECT_FALSE(grown.started);
}

}  // namespace
