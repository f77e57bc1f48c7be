#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/signing_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::TestPki;

class AdminSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dev_root = testing_support::DevelopmentRoot();
    if (!testing_support::FileExists(dev_root)) GTEST_SKIP() << "no development root in the tool folder";
    bundle_ = dir_.Join("trust.pem");
    testing_support::WriteTrustBundle(bundle_, {TestPki::Get().Certificate("root"), dev_root});
    unsigned_ = dir_.Join("unsigned.exe");
    signed_ = dir_.Join("signed.exe");
    testing_support::WriteFile(unsigned_, testing_support::UnsignedPeFile(false));
    ASSERT_EQ(TestPki::Get().Sign(unsigned_, signed_, "publisher"), "");
  }

  RunResult Signature(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing_support::ToolDir() + "/setupmender-admin", "signature"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {"SSL_CERT_FILE=" + bundle_, "SSL_CERT_DIR=", "SETUPMENDER_REGISTRY_DIR=" + dir_.Join("reg"),
                             "XDG_DATA_HOME=" + dir_.Join("xdg"), "XDG_RUNTIME_DIR=" + dir_.path()});
  }

  TempDir dir_;
  std::string bundle_, unsigned_, signed_;
};

TEST_F(AdminSignatureTest, PrintsTheCheckCodeAndExitsByIt) {
  RunResult ok = Signature({signed_});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "0\n");

  RunResult refused = Signature({unsigned_});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_EQ(refused.out, "5\n");

  RunResult missing = Signature({dir_.Join("missing.exe")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "1\n");
}

TEST_F(AdminSignatureTest, WithoutTheReferenceRootEveryFileIsRefused) {
  testing_support::WriteTrustBundle(bundle_, {TestPki::Get().Certificate("root")});
  RunResult r = Signature({signed_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "13\n");
}

TEST_F(AdminSignatureTest, UsageErrors) {
  EXPECT_EQ(Signature({}).exit_code, 2);
  EXPECT_EQ(Signature({signed_, unsigned_}).exit_code, 2);
}

}  // namespace
