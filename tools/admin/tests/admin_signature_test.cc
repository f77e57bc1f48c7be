/*
 * Runs the signature command of setupmender-admin on PE files signed by a test PKI and checks its
 * exit code, its text and its JSON. The fixture makes one unsigned and one signed file and sets
 * which roots count as trusted. Signature() reads that set anew for each run, so a test changes
 * the trust by calling anchors_.Set first. Several checks end early under Wine, whose verifier
 * gives other answers.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/signing_fixtures.h"
#include "tests/support/test_support.h"
#include "tests/support/trust_anchors.h"

namespace {

using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::TestPki;

// The check's code: the first line of the output.
std::string CodeLine(const RunResult& r) { return r.out.substr(0, r.out.find('\n') + 1); }

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class AdminSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dev_root = testing_support::DevelopmentRoot();
    // Skipping in SetUp also keeps the test body from running, so no test sees empty paths.
    if (!testing_support::FileExists(dev_root)) GTEST_SKIP() << "no development root in the tool folder";
    // Two roots for two needs: the test root lets signed_ pass, and the development root lets the
    // command's self-test pass. Without the second, the code is 13 whatever the file.
    anchors_.Set({TestPki::Get().Certificate("root"), dev_root});
    unsigned_ = dir_.Join("unsigned.exe");
    signed_ = dir_.Join("signed.exe");
    testing_support::WriteFile(unsigned_, testing_support::UnsignedPeFile(false));
    ASSERT_EQ(TestPki::Get().Sign(unsigned_, signed_, "publisher"), "");
  }

  RunResult Signature(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing_support::ToolProgram("setupmender-admin"), "signature"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = anchors_.Environment();
    // Points the registry, data and runtime folders into dir_, so a run keeps its state within the
    // test.
    env.insert(env.end(), {"SETUPMENDER_REGISTRY_DIR=" + dir_.Join("reg"), "XDG_DATA_HOME=" + dir_.Join("xdg"),
                           "XDG_RUNTIME_DIR=" + dir_.path()});
    return RunProgram(argv, env);
  }

  // Must stay above anchors_, which is constructed from it.
  TempDir dir_;
  testing_support::TrustAnchors anchors_{dir_};
  std::string unsigned_, signed_;
};

TEST_F(AdminSignatureTest, PrintsTheCheckCodeAndExitsByIt) {
  RunResult ok = Signature({signed_});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // The newline is part of the comparison: CodeLine gives an empty string for output without one,
  // as npos + 1 wraps to 0.
  EXPECT_EQ(CodeLine(ok), "0\n");

  RunResult refused = Signature({unsigned_});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_EQ(CodeLine(refused), "5\n");

  RunResult missing = Signature({dir_.Join("missing.exe")});
  EXPECT_EQ(missing.exit_code, 1);
  // Compares the whole output, so a missing file must get no status, signer or chain lines.
  EXPECT_EQ(missing.out, "1\nmeaning: no such file\n");
}

// Each refusal says why, by status name and number, with the signer and
// every chain certificate's own status.
TEST_F(AdminSignatureTest, SaysWhyAFileIsRefused) {
  std::string tampered_bytes = testing_support::ReadFile(signed_);
  // Flipping one bit leaves the signature in place but changes the file's digest, so the status is
  // a bad digest and not a missing signature.
  tampered_bytes[0x300] ^= 0x01;  // inside the code section
  const std::string tampered = dir_.Join("tampered.exe");
  testing_support::WriteFile(tampered, tampered_bytes);
  const std::string publisher = "TORVA Software Ltd";

  RunResult ok = Signature({signed_});
  EXPECT_TRUE(Contains(ok.out, "status: ERROR_SUCCESS (0x00000000)\n")) << ok.out;
  EXPECT_TRUE(Contains(ok.out, "signer: ")) << ok.out;
  EXPECT_TRUE(Contains(ok.out, publisher)) << ok.out;
  EXPECT_TRUE(Contains(ok.out, "chain 1: ")) << ok.out;

  RunResult unsigned_file = Signature({unsigned_});
  // One piece spans both lines, so the signer line must follow the status line directly.
  EXPECT_TRUE(Contains(unsigned_file.out, "status: TRUST_E_NOSIGNATURE (0x800B0100)\nsigner: none\n"))
      << unsigned_file.out;

  RunResult bad = Signature({tampered});
  EXPECT_EQ(bad.exit_code, 1);
  // The same code as for the unsigned file; only the status line tells the two refusals apart.
  EXPECT_EQ(CodeLine(bad), "5\n");
  EXPECT_TRUE(Contains(bad.out, "status: TRUST_E_BAD_DIGEST (0x80096010)\n")) << bad.out;

  // JSON for pipelines, with the same verdict.
  RunResult json = Signature({"--json", tampered});
  EXPECT_EQ(json.exit_code, 1);
  Json::Value verdict;
  std::istringstream in(json.out);
  ASSERT_TRUE(in >> verdict) << json.out;
  EXPECT_EQ(verdict["code"].asInt(), 5);
  // Read as unsigned because 0x80096010 is 2148098064, above the 2147483647 that asInt can return.
  EXPECT_EQ(verdict["status"].asUInt(), 0x80096010u);
  EXPECT_EQ(verdict["status_text"].asString(), "TRUST_E_BAD_DIGEST (0x80096010)");

  // Ends the test here under Wine; the checks above have already run, and a failure among them
  // still counts.
  if (testing_support::UnderWine()) {
    GTEST_SKIP() << "Wine's WinVerifyTrust accepts a file whose root nobody trusts and reports a chain of one";
  }
  // Only the development root trusted: the test root is no anchor.
  anchors_.Set({testing_support::DevelopmentRoot()});
  RunResult untrusted = Signature({signed_});
  // The development root is still trusted, so the self-test passes and the code is 5 for the file,
  // not 13.
  EXPECT_EQ(CodeLine(untrusted), "5\n");
  EXPECT_TRUE(Contains(untrusted.out, "status: CERT_E_UNTRUSTEDROOT (0x800B0109)\n")) << untrusted.out;
  EXPECT_TRUE(Contains(untrusted.out, ": CERT_TRUST_IS_UNTRUSTED_ROOT (0x00000020)\n")) << untrusted.out;
  RunResult untrusted_json = Signature({"--json", signed_});
  std::istringstream in2(untrusted_json.out);
  ASSERT_TRUE(in2 >> verdict);
  // Must be an ASSERT: indexing past the end of a Json::Value array gives null, which reads as 0
  // and would let the check of entry 0 pass on an empty chain.
  ASSERT_EQ(verdict["chain"].size(), 2u);
  EXPECT_TRUE(Contains(verdict["signer"].asString(), publisher));
  EXPECT_EQ(verdict["chain"][0]["error_status"].asUInt(), 0u);
  // The chain runs from the signer to the root. Only the root's own entry carries the untrusted
  // flag, 0x20, while the signer's stays 0.
  EXPECT_EQ(verdict["chain"][1]["error_status"].asUInt(), 0x20u);
}

TEST_F(AdminSignatureTest, NamesTheTimestampAndItsAuthority) {
  const TestPki& pki = TestPki::Get();
  // The timestamping authority's root must be an anchor too.
  anchors_.Set({pki.Certificate("root"), pki.Certificate("pastroot"), testing_support::DevelopmentRoot()});
  const std::string stamped = dir_.Join("stamped.exe");
  // Stamped now: the test PKI may have been made moments ago, and its
  // certificates are valid only from then on.
  const long long when = static_cast<long long>(std::time(nullptr));
  // Writes a new file and leaves signed_ without a timestamp, which the last check of this test
  // needs.
  RunResult add = testing_support::RunProgram({"osslsigncode", "add", "-TSA-certs", pki.dir() + "/tsa-chain.pem",
                                               "-TSA-key", pki.dir() + "/tsa.key", "-TSA-time", std::to_string(when),
                                               "-in", signed_, "-out", stamped});
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;

  RunResult text = Signature({stamped});
  EXPECT_EQ(text.exit_code, 0) << text.out;
  if (testing_support::UnderWine()) {
    GTEST_SKIP() << "Wine's WinVerifyTrust reports no counter-signer for an RFC 3161 timestamp";
  }
  EXPECT_TRUE(Contains(text.out, " by CN, Setupmender, Setupmender Test Timestamping\n")) << text.out;
  RunResult json = Signature({"--json", stamped});
  Json::Value verdict;
  std::istringstream in(json.out);
  ASSERT_TRUE(in >> verdict) << json.out;
  // The exact second given to -TSA-time must come back.
  EXPECT_EQ(verdict["timestamp"]["unix_time"].asInt64(), when);
  EXPECT_EQ(verdict["timestamp"]["authority"].asString(), "CN, Setupmender, Setupmender Test Timestamping");
  // Ten characters of date, a T, eight of time and a Z make 20. Only the length is checked, since
  // the text changes with the clock.
  EXPECT_EQ(verdict["timestamp"]["time"].asString().size(), 20u);  // 2026-12-21T11:32:16Z

  RunResult plain = Signature({signed_});
  EXPECT_TRUE(Contains(plain.out, "timestamp: none\n")) << plain.out;
}

TEST_F(AdminSignatureTest, WithoutTheReferenceRootEveryFileIsRefused) {
  if (testing_support::UnderWine()) {
    GTEST_SKIP() << "Wine's WinVerifyTrust accepts a file whose root nobody trusts, so the self-test "
                    "passes without the development root";
  }
  // Replaces the roots from SetUp, dropping the development root. The signed file's own root stays
  // trusted, so the refusal comes from the self-test and not from the file.
  anchors_.Set({TestPki::Get().Certificate("root")});
  RunResult r = Signature({signed_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(CodeLine(r), "13\n");
}

// Exactly one file is required: none, two, or --json alone exits with 2, apart from the 1 of a
// refused file.
TEST_F(AdminSignatureTest, UsageErrors) {
  EXPECT_EQ(Signature({}).exit_code, 2);
  EXPECT_EQ(Signature({signed_, unsigned_}).exit_code, 2);
  EXPECT_EQ(Signature({"--json"}).exit_code, 2);
}

}  // namespace
