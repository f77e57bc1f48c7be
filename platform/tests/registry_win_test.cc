// The registry on Windows: the system's own, through advapi32. Each test works
// below a key of its own, HKCU (or HKLM) "Software\setupmender-tests\<unique>",
// and removes it afterwards. The POSIX store has its own tests
// (registry_store_test.cc).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/registry_store.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/host_bridge.h"

namespace platform {
namespace {

constexpr RegistryHive kUser = RegistryHive::kCurrentUser;
constexpr RegistryHive kMachine = RegistryHive::kLocalMachine;
constexpr char16_t kTestsKey[] = u"Software\\setupmender-tests";

// String data as the registry holds it: UTF-16 bytes with the closing NUL counted, so a text of n
// units gives 2n + 2 bytes. "10.1.0.1234" has 11 units and gives 24.
std::string Sz(std::u16string_view text) {
  std::u16string with_nul(text);
  with_nul.push_back(u'\0');
  return std::string(reinterpret_cast<const char*>(with_nul.data()), with_nul.size() * 2);
}

// The bytes in memory order, little-endian on Windows: 7 gives 07 00 00 00.
std::string Dword(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// Gives each test a fresh key, made by SetUp and removed by TearDown. Tests build their paths with
// Key() and pass hive(), so one test body serves both hives.
class RegistryWinTest : public ::testing::TestWithParam<RegistryHive> {
 protected:
  void SetUp() override {
    // The process id and tick count keep the keys of test programs running side by side apart, and
    // apart from any left by an earlier run.
    root_ = std::u16string(kTestsKey) + u"\\" +
            Utf8ToUtf16(std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()));
    ASSERT_EQ(registry::KeyExists(hive(), root_), kErrorFileNotFound);
    ASSERT_EQ(registry::CreateKey(hive(), root_), kErrorSuccess);
  }
  void TearDown() override {
    // Deletes the tree and not just the key, as DeleteKey refuses a key that still has subkeys.
    EXPECT_EQ(registry::DeleteTree(hive(), root_), kErrorSuccess);
    // The shared parent goes when no other test is using it.
    registry::DeleteKey(hive(), kTestsKey);
  }
  RegistryHive hive() const { return GetParam(); }
  // sub is appended as it stands, so tests can pass a trailing backslash or another case on
  // purpose.
  std::u16string Key(std::u16string_view sub) const { return root_ + u"\\" + std::u16string(sub); }

  std::u16string root_;
};

TEST_P(RegistryWinTest, ValuesRoundTripWithTheirTypes) {
  const std::u16string key = Key(u"TorvaInput");
  ASSERT_EQ(registry::CreateKey(hive(), key), kErrorSuccess);
  // The data run from no bytes to 100000, and Blob starts and ends with a zero byte, so a value
  // comes back whole only if its length is kept apart from its contents.
  struct Case {
    std::u16string name;
    uint32_t type;
    std::string data;
  } cases[] = {
      {u"", kRegSz, Sz(u"C:\\Program Files\\\u4e2d\u6587")},  // the default value
      {u"Version", kRegSz, Sz(u"10.1.0.1234")},
      {u"NoCheckSignature", kRegDword, Dword(1)},
      {u"Blob", kRegBinary, std::string("\0\x01\xFF\0", 4)},
      {u"Empty", kRegBinary, std::string()},
      {u"Big", kRegBinary, std::string(100000, '\x5A')},
  };
  // All are written before the first is read, so a write that disturbed another value would show
  // up.
  for (const Case& c : cases) {
    ASSERT_EQ(registry::SetValue(hive(), key, c.name, c.type, c.data), kErrorSuccess);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    RegistryValue v;
    ASSERT_EQ(registry::QueryValue(hive(), key, c.name, &v), kErrorSuccess);
    EXPECT_EQ(v.name, c.name);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.data, c.data);
  }
  // Names compare without regard to case and come back as stored.
  RegistryValue v;
  // The key path differs in case and has one trailing backslash; neither matters.
  ASSERT_EQ(registry::QueryValue(hive(), Key(u"TORVAINPUT\\"), u"nochecksignature", &v), kErrorSuccess);
  EXPECT_EQ(v.name, u"NoCheckSignature");
  EXPECT_EQ(v.data, Dword(1));
  // A value written again is replaced, type and all.
  ASSERT_EQ(registry::SetValue(hive(), key, u"version", kRegDword, Dword(7)), kErrorSuccess);
  ASSERT_EQ(registry::QueryValue(hive(), key, u"Version", &v), kErrorSuccess);
  EXPECT_EQ(v.type, uint32_t{kRegDword});
  EXPECT_EQ(v.data, Dword(7));

  std::vector<RegistryValue> values;
  ASSERT_EQ(registry::EnumValues(hive(), key, &values), kErrorSuccess);
  // Writing "version" replaced "Version", so the count is unchanged.
  ASSERT_EQ(values.size(), std::size(cases));
  for (const Case& c : cases) {
    // Looked up by name, since the listing order differs between Windows and Wine. The next test
    // covers the order.
    bool found = false;
    for (const RegistryValue& value : values) {
      if (value.name == c.name) {
        found = true;
        EXPECT_EQ(value.data, c.name == u"Version" ? Dword(7) : c.data) << Utf16ToUtf8(c.name);
      }
    }
    EXPECT_TRUE(found) << Utf16ToUtf8(c.name);
  }

  ASSERT_EQ(registry::DeleteValue(hive(), key, u"BLOB"), kErrorSuccess);
  EXPECT_EQ(registry::QueryValue(hive(), key, u"Blob", &v), kErrorFileNotFound);
  EXPECT_EQ(registry::DeleteValue(hive(), key, u"Blob"), kErrorFileNotFound);
}

TEST_P(RegistryWinTest, ValuesAreListedInTheOrderStored) {
  if (testing_support::UnderWine()) {
    // Measured with Wine 8.0: RegEnumValueW gives the values sorted by name.
    GTEST_SKIP() << "Wine lists a key's values sorted by name, not in the order stored";
  }
  const std::u16string key = Key(u"queue");
  ASSERT_EQ(registry::CreateKey(hive(), key), kErrorSuccess);
  // Neither sorted nor reverse sorted, so a sorted listing (Alpha, beta, mid, zeta) can't pass by
  // chance.
  const std::vector<std::u16string> names = {u"zeta", u"Alpha", u"mid", u"beta"};
  for (const std::u16string& name : names) {
    ASSERT_EQ(registry::SetValue(hive(), key, name, kRegDword, Dword(1)), kErrorSuccess);
  }
  std::vector<RegistryValue> values;
  ASSERT_EQ(registry::EnumValues(hive(), key, &values), kErrorSuccess);
  std::vector<std::u16string> listed;
  for (const RegistryValue& value : values) listed.push_back(value.name);
  EXPECT_EQ(listed, names);
}

TEST_P(RegistryWinTest, MissingKeysGiveTheStoresCodes) {
  const std::u16string missing = Key(u"missing");
  RegistryValue v;
  EXPECT_EQ(registry::KeyExists(hive(), missing), kErrorFileNotFound);
  // For calls on a value, a missing key gives kErrorKeyDeleted, which keeps it apart from a
  // missing value in a key that exists, kErrorFileNotFound.
  EXPECT_EQ(registry::QueryValue(hive(), missing, u"x", &v), kErrorKeyDeleted);
  EXPECT_EQ(registry::SetValue(hive(), missing, u"x", kRegDword, Dword(1)), kErrorKeyDeleted);
  EXPECT_EQ(registry::DeleteValue(hive(), missing, u"x"), kErrorKeyDeleted);
  EXPECT_EQ(registry::DeleteKey(hive(), missing), kErrorFileNotFound);
  EXPECT_EQ(registry::DeleteTree(hive(), missing), kErrorFileNotFound);
  // A failing call still has to empty the list, so that a caller can't take old names for this
  // key's.
  std::vector<std::u16string> subkeys{u"stale"};
  EXPECT_EQ(registry::EnumSubkeys(hive(), missing, &subkeys), kErrorFileNotFound);
  EXPECT_TRUE(subkeys.empty());
  // SetValue never creates its key.
  EXPECT_EQ(registry::KeyExists(hive(), missing), kErrorFileNotFound);
  // The root always exists and is never deleted.
  EXPECT_EQ(registry::KeyExists(hive(), u""), kErrorSuccess);
  EXPECT_EQ(registry::DeleteKey(hive(), u""), kErrorAccessDenied);
  EXPECT_EQ(registry::DeleteTree(hive(), u""), kErrorAccessDenied);
}

TEST_P(RegistryWinTest, BadPathsAreRefused) {
  ASSERT_EQ(registry::CreateKey(hive(), Key(u"a")), kErrorSuccess);
  RegistryValue v;
  // A leading backslash, an empty part in the middle, two trailing backslashes and a lone
  // backslash.
  for (std::u16string bad : {u"\\" + root_, root_ + u"\\\\a", root_ + u"\\a\\\\", std::u16string(u"\\")}) {
    SCOPED_TRACE(Utf16ToUtf8(bad));
    EXPECT_EQ(registry::KeyExists(hive(), bad), kErrorBadPathname);
    EXPECT_EQ(registry::CreateKey(hive(), bad), kErrorBadPathname);
    EXPECT_EQ(registry::QueryValue(hive(), bad, u"", &v), kErrorBadPathname);
    EXPECT_EQ(registry::DeleteTree(hive(), bad), kErrorBadPathname);
  }
  // A NUL would end the text the system reads, naming another key or value.
  const std::u16string with_nul = root_ + std::u16string(u"\\a\0x", 4);
  EXPECT_EQ(registry::KeyExists(hive(), with_nul), kErrorBadPathname);
  EXPECT_EQ(registry::DeleteTree(hive(), with_nul), kErrorBadPathname);
  const std::u16string nul_name(u"v\0x", 3);
  EXPECT_EQ(registry::SetValue(hive(), Key(u"a"), nul_name, kRegDword, Dword(1)), kErrorInvalidParameter);
  EXPECT_EQ(registry::QueryValue(hive(), Key(u"a"), nul_name, &v), kErrorInvalidParameter);
  EXPECT_EQ(registry::DeleteValue(hive(), Key(u"a"), nul_name), kErrorInvalidParameter);
  // Nothing was stored under the shortened name "v" either, which is where a write cut at the NUL
  // would have gone.
  EXPECT_EQ(registry::QueryValue(hive(), Key(u"a"), u"v", &v), kErrorFileNotFound);
  // One trailing backslash is ignored.
  EXPECT_EQ(registry::KeyExists(hive(), Key(u"a\\")), kErrorSuccess);
}

TEST_P(RegistryWinTest, KeysNestDeleteAndList) {
  ASSERT_EQ(registry::CreateKey(hive(), Key(u"q\\datas\\deep")), kErrorSuccess);  // parents too
  for (const char16_t* name : {u"zeta", u"Alpha", u"beta"}) {
    ASSERT_EQ(registry::CreateKey(hive(), Key(u"q\\") + name), kErrorSuccess);
  }
  EXPECT_EQ(registry::CreateKey(hive(), Key(u"Q\\ALPHA")), kErrorSuccess);  // opens the existing one
  std::vector<std::u16string> subkeys;
  ASSERT_EQ(registry::EnumSubkeys(hive(), Key(u"q"), &subkeys), kErrorSuccess);
  // Created as datas, zeta, Alpha, beta, but listed sorted by name. "Q\ALPHA" added no entry and
  // left the first spelling.
  EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"Alpha", u"beta", u"datas", u"zeta"}));

  // A key with subkeys is kept; without them it goes with its values.
  EXPECT_EQ(registry::DeleteKey(hive(), Key(u"q\\datas")), kErrorAccessDenied);
  EXPECT_EQ(registry::KeyExists(hive(), Key(u"q\\datas\\deep")), kErrorSuccess);
  ASSERT_EQ(registry::SetValue(hive(), Key(u"q\\beta"), u"v", kRegDword, Dword(2)), kErrorSuccess);
  EXPECT_EQ(registry::DeleteKey(hive(), Key(u"Q\\BETA")), kErrorSuccess);
  EXPECT_EQ(registry::KeyExists(hive(), Key(u"q\\beta")), kErrorFileNotFound);
  // The tree goes whole.
  EXPECT_EQ(registry::DeleteTree(hive(), Key(u"q")), kErrorSuccess);
  EXPECT_EQ(registry::KeyExists(hive(), Key(u"q")), kErrorFileNotFound);
  // DeleteTree goes no higher than the key it was given. TearDown relies on the parent still being
  // there.
  EXPECT_EQ(registry::KeyExists(hive(), root_), kErrorSuccess);
}

// Each test becomes two, one per hive. Writing below HKLM normally needs administrator rights, so
// the LocalMachine half fails without them.
INSTANTIATE_TEST_SUITE_P(Hives, RegistryWinTest, ::testing::Values(kUser, kMachine),
                         [](const ::testing::TestParamInfo<RegistryHive>& info) {
                           // gtest wants names that are unique and made of letters, digits and
                           // underscores.
                           return info.param == kUser ? "CurrentUser" : "LocalMachine";
                         });

}  // namespace
}  // namespace platform
