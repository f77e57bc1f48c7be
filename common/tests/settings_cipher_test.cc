// The settings cipher gives the same bytes on every build: the AES primitive
// against the published test vector, and a settings file the Linux build
// wrote read back here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/aes_cbc.h"
#include "common/settings_cipher.h"
#include "common/t_config.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// NIST SP 800-38A, F.2.5 and F.2.6 (CBC-AES256).
TEST(SettingsCipherTest, Aes256CbcMatchesThePublishedVector) {
  const std::vector<uint8_t> key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::vector<uint8_t> iv = Hex("000102030405060708090a0b0c0d0e0f");
  const std::vector<uint8_t> plain = Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::vector<uint8_t> cipher = Hex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  std::vector<uint8_t> out(plain.size());
  ASSERT_TRUE(Aes256Cbc(true, key.data(), iv.data(), plain.data(), plain.size(), out.data()));
  EXPECT_EQ(out, cipher);
  ASSERT_TRUE(Aes256Cbc(false, key.data(), iv.data(), cipher.data(), cipher.size(), out.data()));
  EXPECT_EQ(out, plain);
  // In place, as the settings reader deciphers.
  std::vector<uint8_t> buffer = cipher;
  ASSERT_TRUE(Aes256Cbc(false, key.data(), iv.data(), buffer.data(), buffer.size(), buffer.data()));
  EXPECT_EQ(buffer, plain);
  // Only whole blocks.
  EXPECT_FALSE(Aes256Cbc(true, key.data(), iv.data(), plain.data(), 15, out.data()));
}

TEST(SettingsCipherTest, RoundTripAndRandomFirstBlock) {
  const std::string text = "[BLACK]\r\ncount=0\r\n";
  std::string first, second;
  ASSERT_TRUE(EncipherSettings(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &first));
  ASSERT_TRUE(EncipherSettings(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &second));
  // 16 random bytes, then the text padded to 32 bytes: 48 bytes, 64 characters.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);
  for (const std::string& stored : {first, second}) {
    std::vector<uint8_t> plain;
    ASSERT_TRUE(DecipherSettings(stored.data(), stored.size(), &plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
  }
}

constexpr char kDevelopmentKey[] = "3f1c9a2b7d4e8f60a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718";
constexpr char kDevelopmentIv[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

TEST(SettingsCipherTest, ReadsTheFileTheLinuxBuildWrote) {
  // settings_linux.enc was written by the Linux build's setupmender-admin
  // ("settings encrypt") with the development key and IV.
  if (std::strcmp(SETUPMENDER_SETTINGS_KEY_HEX, kDevelopmentKey) != 0 ||
      std::strcmp(SETUPMENDER_SETTINGS_IV_HEX, kDevelopmentIv) != 0) {
    GTEST_SKIP() << "the fixture is enciphered with the development key; this build has another";
  }
  const std::string path = testing_support::PathJoin(
      testing_support::PathJoin(testing_support::PathJoin(testing_support::SourceDir(), "common"), "tests"),
      testing_support::PathJoin("data", "settings_linux.enc"));
  t_config config(t_config::kBlockSize, true);
  t_errorChain chain;
  ASSERT_TRUE(config.ReadConfig(chain, t_str(platform::Utf8ToUtf16(path).c_str())));
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
  };
  const Case cases[] = {
      {u"BLACK", u"count", u"2"},
      {u"black", u"MD5_0", u"0123456789ABCDEF0123456789abcdef"},
      {u"名称", u"key", u"值 = 中文"},
  };
  for (const Case& c : cases) {
    const char16_t* value = config.GetValue(c.section, c.key);
    ASSERT_NE(value, nullptr) << platform::Utf16ToUtf8(c.key);
    EXPECT_EQ(std::u16string(value), std::u16string(c.value));
  }
}

}  // namespace
