#include "signcheck/sign_checker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/t_config.h"
#include "common/t_path.h"
#include "platform/text.h"
#include "signcheck/tests/signcheck_fixtures.h"
#include "tests/support/signing_fixtures.h"

namespace {

using signcheck_test::Environment;
using signcheck_test::SignedFiles;

std::u16string U16(const std::string& path) { return platform::Utf8ToUtf16(path); }

bool DevRootPresent() { return testing_support::FileExists(testing_support::DevelopmentRoot()); }

class SignCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", env_.dir().Join("xdg").c_str(), 1);
    std::filesystem::create_directories(env_.dir().Join("xdg"));
    t_path::ResetProductDataFolderForTesting();
    ResetSelfTestForTesting();
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    t_path::ResetProductDataFolderForTesting();
    ResetSelfTestForTesting();
  }

  std::string DataFolder() const { return env_.dir().Join("xdg/TorvaPy"); }

  // Trusts only the test PKI, not the development root the reference file
  // is signed under.
  void TrustTestRootOnly() {
    const std::string bundle = env_.dir().Join("test-only.pem");
    testing_support::WriteTrustBundle(bundle, {testing_support::TestPki::Get().Certificate("root")});
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  }

  // Writes the blocklist below the versioned product folder: section "BLACK"
  // with `count` and the given entries.
  void WriteBlocklist(const std::u16string& count, const std::vector<std::pair<std::u16string, std::string>>& entries) {
    const std::string install = env_.dir().Join("install");
    std::filesystem::create_directories(install + "/10.2.0.100/Data");
    env_.SetProductFolder(install, u"10.2.0.100");
    t_config config(t_config::kBlockSize, true);
    config.SetValue(u"BLACK", u"count", count.c_str());
    for (const auto& [key, digest] : entries) {
      config.SetValue(u"BLACK", key.c_str(), platform::Utf8ToUtf16(digest).c_str());
    }
    t_errorChain chain;
    ASSERT_TRUE(config.WriteConfig(chain, t_str(U16(install + "/10.2.0.100/Data/tvim_cer.bin").c_str())));
  }

  static std::string Md5Of(const std::string& path, bool upper) {
    const std::string bytes = testing_support::ReadFile(path);
    unsigned char digest[16];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < n; ++i) {
      std::snprintf(hex, sizeof hex, upper ? "%02X" : "%02x", digest[i]);
      text += hex;
    }
    return text;
  }

  int Check(const std::string& path) {
    t_signChecker checker;
    return checker.CheckFile(U16(path).c_str());
  }

  Environment env_;
};

TEST_F(SignCheckerTest, WorkingVerifierChecksEachFile) {
  if (!DevRootPresent()) GTEST_SKIP() << "the reference file is not signed under the development root";
  const SignedFiles& files = SignedFiles::Get();
  EXPECT_EQ(Check(files.torva), 0);
  EXPECT_EQ(Check(files.nested), 0);
  EXPECT_EQ(Check(files.unsigned_file), 5);
  EXPECT_EQ(Check(files.tampered), 5);
  EXPECT_EQ(Check(files.other), 9);
  EXPECT_EQ(Check(env_.dir().Join("missing.exe")), 1);
  // The self-test ran and took its file away again.
  EXPECT_TRUE(std::filesystem::is_directory(DataFolder()));
  EXPECT_FALSE(testing_support::FileExists(DataFolder() + "/temp.dll"));
  EXPECT_TRUE(SelfTestVerifier());
}

TEST_F(SignCheckerTest, FailedSelfTestRefusesEveryFileUntilVerificationWorks) {
  TrustTestRootOnly();
  const SignedFiles& files = SignedFiles::Get();
  EXPECT_FALSE(SelfTestVerifier());
  EXPECT_EQ(Check(files.torva), 13);
  EXPECT_EQ(Check(files.unsigned_file), 13);
  EXPECT_FALSE(testing_support::FileExists(DataFolder() + "/temp.dll"));
  if (!DevRootPresent()) return;
  // Once the reference file can be verified, files are checked again.
  setenv("SSL_CERT_FILE", files.trust_bundle.c_str(), 1);
  EXPECT_EQ(Check(files.torva), 0);
  EXPECT_EQ(Check(files.unsigned_file), 5);
}

TEST_F(SignCheckerTest, SelfTestThatCannotWriteItsFileFails) {
  if (!DevRootPresent()) GTEST_SKIP() << "the reference file is not signed under the development root";
  // The product data folder is a file, so "temp.dll" cannot be created in it.
  testing_support::WriteFile(DataFolder(), "not a folder");
  EXPECT_EQ(Check(SignedFiles::Get().torva), 13);
}

TEST_F(SignCheckerTest, SelfTestReplacesAReadOnlyLeftover) {
  if (!DevRootPresent()) GTEST_SKIP() << "the reference file is not signed under the development root";
  std::filesystem::create_directories(DataFolder());
  const std::string leftover = DataFolder() + "/temp.dll";
  testing_support::WriteFile(leftover, "old");
  chmod(leftover.c_str(), 0444);
  EXPECT_TRUE(SelfTestVerifier());
  EXPECT_FALSE(testing_support::FileExists(leftover));
}

TEST_F(SignCheckerTest, NoCheckSignatureSkipsSelfTestAndBlocklist) {
  TrustTestRootOnly();  // the self-test would fail if it ran
  const SignedFiles& files = SignedFiles::Get();
  WriteBlocklist(u"1", {{u"md5_0", Md5Of(files.torva, false)}});
  env_.SetNoCheckSignatureDword(1);
  EXPECT_EQ(Check(files.torva), 0);
  EXPECT_EQ(Check(files.unsigned_file), 0);
  EXPECT_EQ(Check(env_.dir().Join("missing.exe")), 0);
  EXPECT_FALSE(std::filesystem::exists(DataFolder())) << "the self-test ran";

  // As text, or as 0, the switch leaves checking on.
  env_.SetNoCheckSignatureText(u"1");
  EXPECT_EQ(Check(files.unsigned_file), 13);
  env_.SetNoCheckSignatureDword(0);
  EXPECT_EQ(Check(files.unsigned_file), 13);
}

TEST_F(SignCheckerTest, BlocklistRejectsListedDigests) {
  if (!DevRootPresent()) GTEST_SKIP() << "the reference file is not signed under the development root";
  const SignedFiles& files = SignedFiles::Get();
  const std::string torva = Md5Of(files.torva, false);
  struct Case {
    const char* name;
    std::u16string count;
    std::vector<std::pair<std::u16string, std::string>> entries;
    int code;
  } cases[] = {
      {"first entry, count 1", u"1", {{u"md5_0", torva}}, 12},
      {"count 0", u"0", {{u"md5_0", torva}}, 0},
      {"upper-case digest", u"1", {{u"md5_0", Md5Of(files.torva, true)}}, 12},
      {"entry beyond count", u"1", {{u"md5_0", Md5Of(files.other, false)}, {u"md5_1", torva}}, 0},
      {"second of two", u"2", {{u"md5_0", Md5Of(files.other, false)}, {u"md5_1", torva}}, 12},
      {"no count", u"", {{u"md5_0", torva}}, 0},
  };
  for (const Case& c : cases) {
    WriteBlocklist(c.count, c.entries);
    EXPECT_EQ(Check(files.torva), c.code) << c.name;
  }
  // The blocklist is consulted before the signature.
  WriteBlocklist(u"1", {{u"md5_0", Md5Of(files.unsigned_file, false)}});
  EXPECT_EQ(Check(files.unsigned_file), 12);
}

TEST_F(SignCheckerTest, UnreadableBlocklistBlocksNothing) {
  if (!DevRootPresent()) GTEST_SKIP() << "the reference file is not signed under the development root";
  const std::string install = env_.dir().Join("install");
  std::filesystem::create_directories(install + "/1.0.0.1/Data");
  env_.SetProductFolder(install, u"1.0.0.1");
  const std::string list = install + "/1.0.0.1/Data/tvim_cer.bin";
  testing_support::WriteFile(list, "not base64 at all!");
  EXPECT_EQ(Check(SignedFiles::Get().torva), 0);
  // A folder in the list's place does not count as a list.
  std::filesystem::remove(list);
  std::filesystem::create_directories(list);
  EXPECT_EQ(Check(SignedFiles::Get().torva), 0);
}

}  // namespace
