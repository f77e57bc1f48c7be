#include <gtest/gtest.h>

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

class AdminSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dev_root = testing_support::DevelopmentRoot();
    if (!testing_support::FileExists(dev_root)) GTEST_SKIP() << "no development root in the tool folder";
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
    env.insert(env.end(), {"SETUPMENDER_REGISTRY_DIR=" + dir_.Join("reg"), "XDG_DATA_HOME=" + dir_.Join("xdg"),
                           "XDG_RUNTIME_DIR=" + dir_.path()});
    return RunProgram(argv, env);
  }

  TempDir dir_;
  testing_support::TrustAnchors anchors_{dir_};
  std::string unsigned_, signed_;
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
  if (testing_support::UnderWine()) {
    GTEST_SKIP() << "Wine's WinVerifyTrust accepts a file whose root nobody trusts, so the self-test "
                    "passes without the development root";
  }
  anchors_.Set({TestPki::Get().Certificate("root")});
  RunResult r = Signature({signed_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "13\n");
}

TEST_F(AdminSignatureTest, UsageErrors) {
  EXPECT_EQ(Signature({}).exit_code, 2);
  EXPECT_EQ(Signature({signed_, unsigned_}).exit_code, 2);
}

}  // namespace
