// The versioned product folder read from the product's registry key. On POSIX
// the key lives in a registry store of the test's own; on Windows in the real
// registry (under Wine, the prefix's one registry), where the test removes the
// key before and after each case.
#include "common/product_key.h"

#include <gtest/gtest.h>

#include <string>

#include "common/t_reg.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

#ifdef _WIN32
constexpr char16_t kRoot[] = u"C:\\";
#else
constexpr char16_t kRoot[] = u"/";
#endif
constexpr char16_t kSep = testing_support::kSeparator;

void RemoveProductKey() {
  t_errorChain chain;
  t_reg software(HKEY_LOCAL_MACHINE);
  if (software.Open(chain, u"Software", KEY_ALL_ACCESS)) software.DeleteSubKey(chain, u"TorvaInput");
}

class ProductKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { RemoveProductKey(); }
  void TearDown() override { RemoveProductKey(); }

  void SetProductText(const char16_t* name, const std::u16string& text) {
    t_errorChain chain;
    t_reg key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.Create(chain, kProductKey, KEY_ALL_ACCESS));
    ASSERT_TRUE(key.SetValue(chain, text.c_str(), uint32_t((text.size() + 1) * 2), name, REG_SZ));
  }

  TempDir dir_;
  ScopedEnv registry_{"SETUPMENDER_REGISTRY_DIR", dir_.path()};
};

struct FolderCase {
  std::u16string folder;   // below the root
  std::u16string version;
  std::u16string expected;  // below the root
};

TEST_F(ProductKeyTest, VersionIsAlwaysItsOwnFolderBelowTheInstallationFolder) {
  const std::u16string s(1, kSep);
  const FolderCase cases[] = {
      {u"torva", u"1.2.3.4", u"torva" + s + u"1.2.3.4"},
      {u"torva" + s, u"1.2.3.4", u"torva" + s + u"1.2.3.4"},
      // A version that starts with "." is a folder name, not an extension.
      {u"torva", u".5", u"torva" + s + u".5"},
      // A folder that already ends with the version text still gets it.
      {u"torva.5", u".5", u"torva.5" + s + u".5"},
      {u"1.2.3.4", u"1.2.3.4", u"1.2.3.4" + s + u"1.2.3.4"},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.folder + u" | " + c.version));
    SetProductText(nullptr, kRoot + c.folder);
    SetProductText(u"Version", c.version);
    t_str folder;
    EXPECT_TRUE(GetProductFolder(folder));
    EXPECT_EQ(std::u16string(folder.Text()), kRoot + c.expected);
  }
}

TEST_F(ProductKeyTest, NoVersionLeavesTheInstallationFolderAlone) {
  SetProductText(nullptr, std::u16string(kRoot) + u"torva");
  t_str folder;
  EXPECT_FALSE(GetProductFolder(folder));
  EXPECT_EQ(std::u16string(folder.Text()), std::u16string(kRoot) + u"torva");
}

}  // namespace
