/*
 * Runs the settings command of setupmender-admin on files in temporary folders and checks the
 * results against t_config and t_digestList used in this process. Encryption is tested by reading
 * the command's output with those two, decryption by giving the command a file that t_config
 * wrote, so the two sides must agree on the format. Exit codes are checked as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/t_config.h"
#include "common/t_digest_list.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::WriteFile;

t_str T(const std::string& path) { return t_str(platform::Utf8ToUtf16(path).c_str()); }

class AdminSettingsTest : public ::testing::Test {
 protected:
  RunResult Settings(std::vector<std::string> args) {
    args.insert(args.begin(), {testing_support::ToolProgram("setupmender-admin"), "settings"});
    return RunProgram(args);
  }

  // Must stay above runtime_env_, whose initialiser calls path() on it.
  TempDir runtime_;
  // The lock files of the product's file objects (POSIX) go to a folder of the test's own.
  testing_support::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path()};
  TempDir dir_;
};

TEST_F(AdminSettingsTest, EncryptedTextIsReadByTheProductsReader) {
  const std::string text = dir_.Join("list.txt"), enc = dir_.Join("tvim_cer.bin");
  WriteFile(text, "\xEF\xBB\xBF[BLACK]\ncount=1\nmd5_0=D41D8CD98F00B204E9800998ECF8427E\n;备注\n");
  RunResult r = Settings({"encrypt", text, enc});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  t_config config(t_config::kBlockSize, true);
  t_errorChain chain;
  ASSERT_TRUE(config.ReadConfig(chain, T(enc)));
  // The text has [BLACK] and md5_0, so this also holds that section and key names match whatever
  // their case.
  EXPECT_EQ(std::u16string(config.GetValue(u"black", u"MD5_0")), u"D41D8CD98F00B204E9800998ECF8427E");

  // The md5_0 value is the MD5 of zero bytes, so a file without content must be found.
  const std::string empty = dir_.Join("empty");
  WriteFile(empty, "");
  t_digestList list;
  list.Load(T(enc));
  EXPECT_TRUE(list.Contains(T(empty)));
}

TEST_F(AdminSettingsTest, DecryptGivesTheWrittenText) {
  const std::string enc = dir_.Join("enc.bin"), out = dir_.Join("out.txt");
  t_config config(t_config::kBlockSize, true);
  ASSERT_TRUE(config.SetValue(u"节", u"键", u"值"));
  t_errorChain chain;
  ASSERT_TRUE(config.WriteConfig(chain, T(enc)));
  RunResult r = Settings({"decrypt", enc, out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(out), "[节]\r\n键=值\r\n");

  // Round trip through both commands.
  const std::string again = dir_.Join("again.bin"), back = dir_.Join("back.txt");
  ASSERT_EQ(Settings({"encrypt", out, again}).exit_code, 0);
  ASSERT_EQ(Settings({"decrypt", again, back}).exit_code, 0);
  // Compares only the decrypted texts; nothing here requires enc and again to hold the same bytes.
  EXPECT_EQ(ReadFile(back), ReadFile(out));
}

TEST_F(AdminSettingsTest, Failures) {
  const std::string junk = dir_.Join("junk"), emoji = dir_.Join("emoji.txt"), out = dir_.Join("out");
  WriteFile(junk, "not base64 at all");
  // U+1F600, which takes two UTF-16 units; encrypt must refuse it.
  WriteFile(emoji, "[s]\nk=\xF0\x9F\x98\x80\n");
  EXPECT_EQ(Settings({"decrypt", junk, out}).exit_code, 1);
  EXPECT_EQ(Settings({"decrypt", dir_.Join("missing"), out}).exit_code, 1);
  EXPECT_EQ(Settings({"encrypt", emoji, out}).exit_code, 1);
  // The three runs above share this path, so none may leave a partial file.
  EXPECT_FALSE(testing_support::FileExists(out));
  // A wrong command line exits with 2, a failure on the files with 1.
  EXPECT_EQ(Settings({"decrypt", junk}).exit_code, 2);
  EXPECT_EQ(Settings({"rot13", junk, out}).exit_code, 2);
}

}  // namespace
