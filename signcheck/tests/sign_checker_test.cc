#include "signcheck/sign_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_path.h"
#include "base/md5.h"
#include "common/t_config.h"
#include "common/t_path.h"
#include "platform/text.h"
#include "signcheck/tests/signcheck_fixtures.h"
#include "signcheck/verify_signature.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using signcheck_test::Anchor;
using signcheck_test::DevelopmentRootPresent;
using signcheck_test::Environment;
using signcheck_test::SignedFiles;
using testing_support::UnderWine;

std::u16string U16(const std::string& path) { return platform::Utf8ToUtf16(path); }

// `dir` and `name` with the platform's separator.
std::string Sub(const std::string& dir, const std::string& name) {
  return dir + static_cast<char>(base::kPathSeparator) + name;
}

constexpr char kNotDevSigned[] = "the reference file is not signed under the development root";

class SignCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // POSIX: the per-user data folder of the self-test goes into the test's
    // own folder. Windows has it in the user's application data.
    std::filesystem::create_directories(env_.dir().Join("xdg"));
    xdg_.emplace("XDG_DATA_HOME", env_.dir().Join("xdg"));
#endif
    t_path::ResetProductDataFolderForTesting();
    ResetSelfTestForTesting();
    t_errorChain chain;
    t_str folder;
    ASSERT_TRUE(t_path::GetProductDataFolder(chain, folder));
    data_folder_ = platform::Utf16ToUtf8(std::u16string(folder.Text(), folder.Length()));
  }
  void TearDown() override {
    xdg_.reset();
    t_path::ResetProductDataFolderForTesting();
    ResetSelfTestForTesting();
  }

  const std::string& DataFolder() const { return data_folder_; }

  // Writes the blocklist below the versioned product folder: section "BLACK"
  // with `count` and the given entries.
  void WriteBlocklist(const std::u16string& count, const std::vector<std::pair<std::u16string, std::string>>& entries) {
    const std::string install = env_.dir().Join("install");
    std::filesystem::create_directories(Sub(Sub(install, "10.2.0.100"), "Data"));
    env_.SetProductFolder(install, u"10.2.0.100");
    t_config config(t_config::kBlockSize, true);
    config.SetValue(u"BLACK", u"count", count.c_str());
    for (const auto& [key, digest] : entries) {
      config.SetValue(u"BLACK", key.c_str(), platform::Utf8ToUtf16(digest).c_str());
    }
    t_errorChain chain;
    const std::string list = Sub(Sub(Sub(install, "10.2.0.100"), "Data"), "tvim_cer.bin");
    ASSERT_TRUE(config.WriteConfig(chain, t_str(U16(list).c_str())));
  }

  static std::string Md5Of(const std::string& path, bool upper) {
    std::string text = base::MD5String(testing_support::ReadFile(path));
    if (upper) std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
  }

  int Check(const std::string& path) {
    t_signChecker checker;
    return checker.CheckFile(U16(path).c_str());
  }

  Environment env_;
  std::optional<testing_support::ScopedEnv> xdg_;
  std::string data_folder_;
};

TEST_F(SignCheckerTest, WorkingVerifierChecksEachFile) {
  if (!DevelopmentRootPresent()) GTEST_SKIP() << kNotDevSigned;
  const SignedFiles& files = SignedFiles::Get();
  EXPECT_EQ(Check(files.torva), 0);
  EXPECT_EQ(Check(files.unsigned_file), 5);
  EXPECT_EQ(Check(files.tampered), 5);
  EXPECT_EQ(Check(files.other), 9);
  EXPECT_EQ(Check(env_.dir().Join("missing.exe")), 1);
  // The self-test ran and took its file away again.
  EXPECT_TRUE(std::filesystem::is_directory(DataFolder()));
  EXPECT_FALSE(testing_support::FileExists(Sub(DataFolder(), "temp.dll")));
  EXPECT_TRUE(SelfTestVerifier());
}

TEST_F(SignCheckerTest, FailedSelfTestRefusesEveryFileUntilVerificationWorks) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine's chain engine reads the root store once per process: a root taken out of it "
                    "while the process runs still counts as trusted";
  }
  env_.Untrust(Anchor::kDevelopmentRoot);
  const SignedFiles& files = SignedFiles::Get();
  EXPECT_FALSE(SelfTestVerifier());
  EXPECT_EQ(Check(files.torva), 13);
  EXPECT_EQ(Check(files.unsigned_file), 13);
  EXPECT_FALSE(testing_support::FileExists(Sub(DataFolder(), "temp.dll")));
  if (!DevelopmentRootPresent()) return;
  // Once the reference file can be verified, files are checked again.
  env_.RestoreAnchors();
  EXPECT_EQ(Check(files.torva), 0);
  EXPECT_EQ(Check(files.unsigned_file), 5);
}

TEST_F(SignCheckerTest, SelfTestThatCannotWriteItsFileFails) {
  if (!DevelopmentRootPresent()) GTEST_SKIP() << kNotDevSigned;
  if (std::filesystem::exists(DataFolder())) GTEST_SKIP() << "the product's data folder exists on this machine";
  // The product data folder is a file, so "temp.dll" cannot be created in it.
  testing_support::WriteFile(DataFolder(), "not a folder");
  EXPECT_EQ(Check(SignedFiles::Get().torva), 13);
  std::filesystem::remove(DataFolder());
}

// Another run's self-test file, or anything else named "temp.dll" in the data
// folder, is none of this run's business: the run writes into a folder of its
// own, leaves the other entry as it is and leaves nothing of its own behind.
TEST_F(SignCheckerTest, SelfTestLeavesOtherRunsFilesAlone) {
  if (!DevelopmentRootPresent()) GTEST_SKIP() << kNotDevSigned;
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::function<bool(const std::string& path)> unchanged;
  };
  const auto read_only = [](const std::string& path) {
    testing_support::WriteFile(path, "another run's file");
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  const auto same_text = [](const std::string& path) {
    return testing_support::FileExists(path) && testing_support::ReadFile(path) == "another run's file";
  };
  const Case cases[] = {
      {"file", [](const std::string& path) { testing_support::WriteFile(path, "another run's file"); }, same_text},
      {"read-only file", read_only, same_text},
      {"folder", [](const std::string& path) { fs::create_directories(path); },
       [](const std::string& path) { return fs::is_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetSelfTestForTesting();
    fs::create_directories(DataFolder());
    const std::string other = Sub(DataFolder(), "temp.dll");
    c.make(other);
    EXPECT_TRUE(SelfTestVerifier());
    EXPECT_TRUE(c.unchanged(other));
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(DataFolder())) entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"temp.dll"});
    fs::permissions(other, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(other);
  }
}

// A file that another process truncates and rewrites while it is verified
// gets a verdict, good or bad, and never ends the process.
TEST_F(SignCheckerTest, FileChangedDuringVerificationGetsAVerdict) {
  const std::string bytes = testing_support::ReadFile(SignedFiles::Get().torva);
  const std::string path = env_.dir().Join("changing.exe");
  testing_support::WriteFile(path, bytes);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      // Opened without truncation and cut by hand, so the file is short for a
      // moment while it keeps its identity; a refused open (a sharing
      // violation on Windows) is tried again.
      std::fstream file(testing_support::FsPath(path), std::ios::in | std::ios::out | std::ios::binary);
      if (!file) continue;
      std::filesystem::resize_file(testing_support::FsPath(path), bytes.size() / 3);
      file.seekp(0);
      file.write(bytes.data(), std::streamsize(bytes.size()));
    }
  });
  std::set<int> verdicts;
  for (int i = 0; i < 300; ++i) verdicts.insert(VerifyFileSignature(U16(path).c_str()));
  stop = true;
  writer.join();
  // Whole reads pass; cut ones fail as unsigned or damaged files do.
  for (int verdict : verdicts) {
    EXPECT_TRUE(verdict == kSignOk || verdict == kSignNoFile || verdict == kSignTrustRejected ||
                verdict == kSignTrustFaulted)
        << verdict;
  }
}

TEST_F(SignCheckerTest, NoCheckSignatureSkipsSelfTestAndBlocklist) {
  const bool folder_existed = std::filesystem::exists(DataFolder());
  const SignedFiles& files = SignedFiles::Get();
  WriteBlocklist(u"1", {{u"md5_0", Md5Of(files.torva, false)}});
  env_.SetNoCheckSignatureDword(1);
  EXPECT_EQ(Check(files.torva), 0);
  EXPECT_EQ(Check(files.unsigned_file), 0);
  EXPECT_EQ(Check(env_.dir().Join("missing.exe")), 0);
  // The self-test makes the data folder it writes into.
  if (!folder_existed) {
    EXPECT_FALSE(std::filesystem::exists(DataFolder())) << "the self-test ran";
  }

  // As text, or as 0, the switch leaves checking on: the self-test runs (and
  // refuses everything when the reference file is not signed under the
  // development root), then the blocklist and the signature count.
  const int checked = DevelopmentRootPresent() ? 5 : 13;
  env_.SetNoCheckSignatureText(u"1");
  EXPECT_EQ(Check(files.unsigned_file), checked);
  env_.SetNoCheckSignatureDword(0);
  EXPECT_EQ(Check(files.unsigned_file), checked);
  EXPECT_EQ(Check(files.torva), DevelopmentRootPresent() ? 12 : 13);
}

TEST_F(SignCheckerTest, BlocklistRejectsListedDigests) {
  if (!DevelopmentRootPresent()) GTEST_SKIP() << kNotDevSigned;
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
  if (!DevelopmentRootPresent()) GTEST_SKIP() << kNotDevSigned;
  const std::string install = env_.dir().Join("install");
  const std::string data = Sub(Sub(install, "1.0.0.1"), "Data");
  std::filesystem::create_directories(data);
  env_.SetProductFolder(install, u"1.0.0.1");
  const std::string list = Sub(data, "tvim_cer.bin");
  testing_support::WriteFile(list, "not base64 at all!");
  EXPECT_EQ(Check(SignedFiles::Get().torva), 0);
  // A folder in the list's place does not count as a list.
  std::filesystem::remove(list);
  std::filesystem::create_directories(list);
  EXPECT_EQ(Check(SignedFiles::Get().torva), 0);
}

}  // namespace
