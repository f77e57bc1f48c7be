// t_reg and the product key. On POSIX the registry is a store of the test's
// own (SETUPMENDER_REGISTRY_DIR); on Windows it is the real registry (under
// Wine the prefix's one registry, which the test program holds the lock of):
// the cases work below HKEY_CURRENT_USER "Software\setupmender-tests\common"
// and on the product key, each removed before and after every case.
#include "common/t_reg.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/product_key.h"
#include "common/tests/system_error_entry.h"
#include "platform/registry_store.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/error_chain.h"
#include "tests/support/test_support.h"

namespace {

using common_testing::SystemErrorEntry;
using testing_support::Entries;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr char16_t kTestKey[] = u"Software\\setupmender-tests\\common";
// The key a case works on, "Software\setupmender-tests\common\<name>".
std::u16string TestKey(const std::u16string& name) { return std::u16string(kTestKey) + u"\\" + name; }
// The readable name that t_reg puts into its messages starts with the root's name without "HKEY_",
// so the expected entries are built from "CURRENT_USER\" and the key's path.
std::u16string UserName(const std::u16string& name) { return u"CURRENT_USER\\" + TestKey(name); }

// HKEY_CURRENT_USER "Software\TorvaInput": the product keeps nothing there,
// but its name is the one the readable name is documented with.
constexpr char16_t kUserProductKey[] = u"Software\\TorvaInput";

// The results are ignored because a key that is not there is the normal case. The product key goes
// from the machine hive, where the product functions read it, and its namesake from the user hive.
void RemoveKeys() {
  platform::registry::DeleteTree(platform::RegistryHive::kCurrentUser, kTestKey);
  platform::registry::DeleteTree(platform::RegistryHive::kCurrentUser, kUserProductKey);
  platform::registry::DeleteTree(platform::RegistryHive::kLocalMachine, kProductKey);
}

class RegTest : public ::testing::Test {
 protected:
  // The members are built before SetUp and destroyed after TearDown, so on POSIX both removals
  // already act on the test's own store.
  void SetUp() override { RemoveKeys(); }
  void TearDown() override { RemoveKeys(); }

  // Writes a value below HKEY_LOCAL_MACHINE "Software\TorvaInput".
  void SetProduct(const char16_t* name, uint32_t type, const void* data, uint32_t size) {
    // An ASSERT in a helper only leaves the helper: the failure is recorded, but the calling test
    // goes on.
    t_errorChain chain;
    t_reg key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.Create(chain, kProductKey, KEY_ALL_ACCESS));
    ASSERT_TRUE(key.SetValue(chain, data, size, name, type));
  }
  void SetProductText(const char16_t* name, const std::u16string& text) {
    // The size is in bytes and includes the terminator: u"1" is stored as (1 + 1) * 2 = 4 bytes.
    SetProduct(name, REG_SZ, text.c_str(), uint32_t((text.size() + 1) * 2));
  }
  void SetProductDword(const char16_t* name, uint32_t value) { SetProduct(name, REG_DWORD, &value, 4); }

  TempDir dir_;
  // Must stay below dir_, since members are initialized in order and this one takes its path.
  ScopedEnv registry_{"SETUPMENDER_REGISTRY_DIR", dir_.path()};
};

// One t_reg can be pointed at key after key. Each successful Create or Open replaces the subkey
// part of the name, while the root given to the constructor stays.
TEST_F(RegTest, NamesFollowRootAndSubkey) {
  t_errorChain chain;
  t_reg user(HKEY_CURRENT_USER);
  EXPECT_EQ(std::u16string(user.Name().Text()), u"CURRENT_USER");
  ASSERT_TRUE(user.Create(chain, kUserProductKey, KEY_ALL_ACCESS));
  EXPECT_EQ(std::u16string(user.Name().Text()), u"CURRENT_USER\\Software\\TorvaInput");
  ASSERT_TRUE(user.Open(chain, u"Software", KEY_READ));
  EXPECT_EQ(std::u16string(user.Name().Text()), u"CURRENT_USER\\Software");
  ASSERT_TRUE(user.Open(chain, nullptr, KEY_READ));  // the root itself
  EXPECT_EQ(std::u16string(user.Name().Text()), u"CURRENT_USER");

  t_reg machine(HKEY_LOCAL_MACHINE);
  // A failed Open adds two entries, the system's reason first and then the operation with the full
  // name of the key that was asked for.
  EXPECT_FALSE(machine.Open(chain, kProductKey, KEY_READ));  // only in the user hive
  EXPECT_EQ(Entries(chain), (std::vector<std::u16string>{
                                SystemErrorEntry(platform::kErrorFileNotFound, u"The system cannot find the file specified."),
                                u"打开注册表项失败：MACHINE\\Software\\TorvaInput"}));
}

TEST_F(RegTest, QuerySizeAndTypeRules) {
  t_errorChain setup;
  t_reg key(HKEY_CURRENT_USER);
  ASSERT_TRUE(key.Create(setup, TestKey(u"K").c_str(), KEY_ALL_ACCESS));
  uint32_t dword = 7;
  ASSERT_TRUE(key.SetValue(setup, &dword, 4, u"D", REG_DWORD));
  // A null name means the key's default value. The 8 bytes are three letters and the terminator,
  // two bytes each.
  ASSERT_TRUE(key.SetValue(setup, u"abc", 8, nullptr, REG_SZ));

  char16_t text[8] = {};
  // size goes in as the room in bytes and comes back as the size of the stored value: 16 in, 8
  // out.
  uint32_t size = sizeof(text);
  t_errorChain chain;
  ASSERT_TRUE(key.QueryValue(chain, nullptr, text, &size, REG_SZ));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::u16string(text), u"abc");

  uint32_t read = 0;
  size = 4;
  // The value was written as "D" and is read as "d": value names ignore case.
  ASSERT_TRUE(key.QueryValue(chain, u"d", &read, &size, REG_DWORD));
  EXPECT_EQ(read, 7u);
  size = 0;
  ASSERT_TRUE(key.QueryValue(chain, u"D", nullptr, &size, REG_DWORD));  // asks for the size only
  EXPECT_EQ(size, 4u);
  EXPECT_TRUE(chain.Empty());

  // When the buffer is too small the call fails but still reports the 8 bytes needed, so a caller
  // can make room and ask again.
  size = 6;  // one code unit short
  EXPECT_FALSE(key.QueryValue(chain, nullptr, text, &size, REG_SZ));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(Entries(chain),
            (std::vector<std::u16string>{SystemErrorEntry(platform::kErrorMoreData, u"More data is available."),
                                         u"读注册表失败：" + UserName(u"K")}));

  // The buffer has room for both stored values, so only the name or the type can fail here. A
  // wrong type on a named value gives two entries, the first with the success code because the
  // read itself worked; on the default value it gives the mismatch alone.
  struct Case {
    const char16_t* name;
    uint32_t expected;
    std::vector<std::u16string> entries;
  } cases[] = {
      {u"Missing", REG_DWORD,
       {SystemErrorEntry(platform::kErrorFileNotFound, u"The system cannot find the file specified."),
        u"读注册表失败：" + UserName(u"K") + u"\\Missing"}},
      {u"D", REG_SZ,
       {SystemErrorEntry(platform::kErrorSuccess, u"The operation completed successfully."),
        u"注册表键值类型不匹配：" + UserName(u"K") + u"\\D"}},
      {nullptr, REG_DWORD, {u"注册表键值类型不匹配：" + UserName(u"K")}},
  };
  for (const Case& c : cases) {
    t_errorChain failed;
    uint8_t buffer[16];
    size = sizeof(buffer);
    EXPECT_FALSE(key.QueryValue(failed, c.name, buffer, &size, c.expected));
    EXPECT_EQ(Entries(failed), c.entries);
  }
}

TEST_F(RegTest, SetValueNeedsWriteAccessAndNamesTheValue) {
  t_errorChain chain;
  t_reg writer(HKEY_CURRENT_USER);
  ASSERT_TRUE(writer.Create(chain, TestKey(u"K").c_str(), KEY_ALL_ACCESS));
  t_reg reader(HKEY_CURRENT_USER);
  // Create on an existing key opens it with the access asked for, so reader holds the same key
  // without the right to write.
  ASSERT_TRUE(reader.Create(chain, TestKey(u"K").c_str(), KEY_READ));
  uint32_t one = 1;
  EXPECT_FALSE(reader.SetValue(chain, &one, 4, u"Name", REG_DWORD));
  EXPECT_FALSE(reader.SetValue(chain, &one, 4, nullptr, REG_DWORD));
  const std::u16string denied = SystemErrorEntry(platform::kErrorAccessDenied, u"Access is denied.");
  // Both failures land in one chain in call order. A named value is shown as <<Name>> after the
  // key, while the default value leaves the key's name alone.
  EXPECT_EQ(Entries(chain), (std::vector<std::u16string>{denied, u"设置注册表键值失败：" + UserName(u"K") + u"\\<<Name>>",
                                                         denied, u"设置注册表键值失败：" + UserName(u"K")}));
}

TEST_F(RegTest, DeleteSubKey) {
  t_errorChain chain;
  t_reg key(HKEY_CURRENT_USER);
  ASSERT_TRUE(key.Create(chain, TestKey(u"Parent\\Child\\Grandchild").c_str(), KEY_ALL_ACCESS));
  ASSERT_TRUE(key.Open(chain, TestKey(u"Parent").c_str(), KEY_ALL_ACCESS));
  EXPECT_TRUE(key.DeleteSubKey(chain, u"Missing"));  // counts as deleted
  // Still has a subkey: refused even after the key was opened up.
  EXPECT_FALSE(key.DeleteSubKey(chain, u"Child"));
  EXPECT_EQ(Entries(chain), (std::vector<std::u16string>{
                                SystemErrorEntry(platform::kErrorAccessDenied, u"Access is denied."),
                                u"删除注册表项失败：" + UserName(u"Parent") + u"\\Child"}));
  // A new chain, because the old one already holds the refusal and could no longer show that these
  // deletions add nothing.
  t_errorChain deleted;
  EXPECT_TRUE(key.DeleteSubKey(deleted, u"Child\\Grandchild"));
  // Once Grandchild is gone the key has no subkeys and can be deleted. The lower-case name also
  // shows that key names ignore case.
  EXPECT_TRUE(key.DeleteSubKey(deleted, u"child"));
  EXPECT_TRUE(deleted.Empty());
  t_reg gone(HKEY_CURRENT_USER);
  EXPECT_FALSE(gone.Open(deleted, TestKey(u"Parent\\Child").c_str(), KEY_READ));
}

// A missing product key leaves the signature check on, and the folder argument is emptied rather
// than keeping its old text.
TEST_F(RegTest, ProductKeyMissing) {
  EXPECT_TRUE(IsSignatureCheckRequired());
  t_str folder(u"left over");
  EXPECT_FALSE(GetProductFolder(folder));
  EXPECT_EQ(folder.Length(), 0u);
}

TEST_F(RegTest, NoCheckSignatureTurnsTheCheckOffOnlyAsANonZeroDword) {
  SetProductText(u"NoCheckSignature", u"1");
  EXPECT_TRUE(IsSignatureCheckRequired());
  SetProductDword(u"NoCheckSignature", 0);
  EXPECT_TRUE(IsSignatureCheckRequired());
  SetProductDword(u"NoCheckSignature", 1);
  EXPECT_FALSE(IsSignatureCheckRequired());
  // Two bytes marked REG_DWORD: the value is non-zero but not a full 32-bit number, so the check
  // stays on.
  uint16_t short_value = 1;
  SetProduct(u"NoCheckSignature", REG_DWORD, &short_value, 2);
  EXPECT_TRUE(IsSignatureCheckRequired());
}

TEST_F(RegTest, ProductFolder) {
  const std::u16string installed = platform::Utf8ToUtf16(testing_support::PathJoin(dir_.path(), "torva"));
  const std::u16string separator(1, char16_t(testing_support::kSeparator));
  t_str folder;
  // The default value holds the installation folder, and the Version value names the folder below
  // it.
  SetProductText(nullptr, installed);
  // A false result does not mean an empty folder: without a version the installation folder is
  // still handed back.
  EXPECT_FALSE(GetProductFolder(folder));  // no version yet
  EXPECT_EQ(std::u16string(folder.Text()), installed);

  SetProductText(u"Version", u"1.2.3.4");
  EXPECT_TRUE(GetProductFolder(folder));
  EXPECT_EQ(std::u16string(folder.Text()), installed + separator + u"1.2.3.4");

  std::u16string longest(259, u'a');  // 259 code units and the terminator fill the 520 bytes
  SetProductText(nullptr, longest);
  EXPECT_TRUE(GetProductFolder(folder));
  EXPECT_EQ(folder.Length(), 259u + 8u);

  // 260 code units and the terminator need 522 bytes, two more than the 520 there is room for, so
  // the read fails and the folder comes back empty.
  SetProductText(nullptr, std::u16string(260, u'a'));
  EXPECT_FALSE(GetProductFolder(folder));
  EXPECT_EQ(folder.Length(), 0u);
}

}  // namespace
