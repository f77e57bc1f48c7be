/*
 * Runs the POSIX registry store through its registry:: functions against hive files in a temporary
 * directory. The fixture names that directory in an environment variable, from which the store
 * derives one file per hive, so each test starts with empty hives. The tests also pin the error
 * codes: a missing key gives kErrorFileNotFound when the key itself is asked for, but
 * kErrorKeyDeleted when one of its values is. The last test forks writers that find the same file
 * through the inherited variable.
 */
#include "platform/registry_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "platform/win_error.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using testing_support::TempDir;
constexpr RegistryHive kUser = RegistryHive::kCurrentUser;
constexpr RegistryHive kMachine = RegistryHive::kLocalMachine;

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SETUPMENDER_REGISTRY_DIR", dir_.path().c_str(), 1); }
  // dir_ is destroyed after TearDown, so the variable is cleared before the directory goes away.
  void TearDown() override { unsetenv("SETUPMENDER_REGISTRY_DIR"); }
  TempDir dir_;
};

TEST_F(RegistryStoreTest, HivePathsFollowTheEnvironment) {
  EXPECT_EQ(RegistryHivePath(kMachine), dir_.Join("machine.db"));
  EXPECT_EQ(RegistryHivePath(kUser), dir_.Join("user.db"));
  // The override has to go first, since it decides both paths while it is set.
  unsetenv("SETUPMENDER_REGISTRY_DIR");
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(RegistryHivePath(kUser), "/data/home/setupmender-registry/user.db");
  // XDG_DATA_HOME is still set here and has no effect on the machine hive.
  EXPECT_EQ(RegistryHivePath(kMachine), "/var/lib/setupmender-registry/machine.db");
  unsetenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(RegistryHivePath(kUser), "/home/someone/.local/share/setupmender-registry/user.db");
  setenv("HOME", saved.c_str(), 1);
}

TEST_F(RegistryStoreTest, ReadingAMissingHiveCreatesNothing) {
  EXPECT_EQ(registry::KeyExists(kUser, u"Software\\TorvaInput"), kErrorFileNotFound);
  EXPECT_EQ(registry::KeyExists(kUser, u""), kErrorSuccess);  // the root always exists
  RegistryValue v;
  EXPECT_EQ(registry::QueryValue(kUser, u"Software", u"x", &v), kErrorKeyDeleted);
  EXPECT_EQ(registry::DeleteKey(kUser, u"Software"), kErrorFileNotFound);
  EXPECT_FALSE(testing_support::FileExists(dir_.Join("user.db")));
}

TEST_F(RegistryStoreTest, KeysAreCreatedWithTheirParentsAndKeepTheirCase) {
  ASSERT_EQ(registry::CreateKey(kMachine, u"Software\\TorvaInput\\Sub"), kErrorSuccess);
  EXPECT_EQ(registry::KeyExists(kMachine, u"SOFTWARE\\torvainput"), kErrorSuccess);
  EXPECT_EQ(registry::KeyExists(kMachine, u"software\\TORVAINPUT\\sub\\"), kErrorSuccess);
  EXPECT_EQ(registry::KeyExists(kUser, u"Software"), kErrorFileNotFound);  // the other hive
  // Creating again in another case keeps the first spelling.
  ASSERT_EQ(registry::CreateKey(kMachine, u"SOFTWARE\\TORVAINPUT\\Other"), kErrorSuccess);
  std::vector<std::u16string> subkeys;
  ASSERT_EQ(registry::EnumSubkeys(kMachine, u"software", &subkeys), kErrorSuccess);
  EXPECT_EQ(subkeys, std::vector<std::u16string>{u"TorvaInput"});
  ASSERT_EQ(registry::EnumSubkeys(kMachine, u"Software\\TorvaInput", &subkeys), kErrorSuccess);
  // Sub was created before Other, so the list is sorted by name and not by creation. The reused
  // vector holds nothing from the call before: its contents are replaced.
  EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"Other", u"Sub"}));
  ASSERT_EQ(registry::EnumSubkeys(kMachine, u"", &subkeys), kErrorSuccess);
  EXPECT_EQ(subkeys, std::vector<std::u16string>{u"Software"});
}

TEST_F(RegistryStoreTest, MalformedPathsAreRefused) {
  // A leading backslash, an empty part in the middle and a lone backslash. The last isn't the
  // root, whose path is the empty string.
  for (const char16_t* bad : {u"\\Software", u"Software\\\\X", u"\\"}) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(bad)));
    EXPECT_EQ(registry::CreateKey(kUser, bad), kErrorBadPathname);
    EXPECT_EQ(registry::KeyExists(kUser, bad), kErrorBadPathname);
  }
}

TEST_F(RegistryStoreTest, ValuesAreTypedAndMatchedWithoutCase) {
  ASSERT_EQ(registry::CreateKey(kUser, u"K"), kErrorSuccess);
  // Lengths are given because the data hold zero bytes, where a plain literal would end. sz is
  // "C:" in UTF-16 with its two-byte NUL, dword is 1 in little-endian order.
  const std::string sz("C\0:\0\0\0", 6), dword("\x01\0\0\0", 4), binary("\xff\x00\x10", 3);
  ASSERT_EQ(registry::SetValue(kUser, u"K", u"", kRegSz, sz), kErrorSuccess);
  ASSERT_EQ(registry::SetValue(kUser, u"K", u"NoCheck", kRegDword, dword), kErrorSuccess);
  ASSERT_EQ(registry::SetValue(kUser, u"K", u"Blob", kRegBinary, binary), kErrorSuccess);
  ASSERT_EQ(registry::SetValue(kUser, u"K", u"Empty", kRegBinary, ""), kErrorSuccess);
  // Overwriting through another case changes the data and type, not the name.
  ASSERT_EQ(registry::SetValue(kUser, u"k", u"BLOB", kRegDword, dword), kErrorSuccess);

  RegistryValue v;
  ASSERT_EQ(registry::QueryValue(kUser, u"K", u"", &v), kErrorSuccess);
  EXPECT_EQ(v.type, kRegSz);
  EXPECT_EQ(v.data, sz);
  ASSERT_EQ(registry::QueryValue(kUser, u"K", u"nocheck", &v), kErrorSuccess);
  EXPECT_EQ(v.name, u"NoCheck");
  EXPECT_EQ(v.type, kRegDword);
  EXPECT_EQ(v.data, dword);
  ASSERT_EQ(registry::QueryValue(kUser, u"K", u"empty", &v), kErrorSuccess);
  EXPECT_EQ(v.data, "");
  EXPECT_EQ(registry::QueryValue(kUser, u"K", u"Missing", &v), kErrorFileNotFound);

  std::vector<RegistryValue> values;
  ASSERT_EQ(registry::EnumValues(kUser, u"K", &values), kErrorSuccess);
  // Five writes leave four values, since BLOB replaced Blob. The value also kept its third place,
  // so an overwrite doesn't move it to the end.
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].name, u"");
  EXPECT_EQ(values[1].name, u"NoCheck");
  EXPECT_EQ(values[2].name, u"Blob");
  EXPECT_EQ(values[2].type, kRegDword);
  EXPECT_EQ(values[3].name, u"Empty");

  EXPECT_EQ(registry::DeleteValue(kUser, u"K", u"NOCHECK"), kErrorSuccess);
  EXPECT_EQ(registry::DeleteValue(kUser, u"K", u"NoCheck"), kErrorFileNotFound);
  EXPECT_EQ(registry::SetValue(kUser, u"Absent", u"x", kRegDword, dword), kErrorKeyDeleted);
}

TEST_F(RegistryStoreTest, DeletingKeys) {
  ASSERT_EQ(registry::CreateKey(kUser, u"A\\B\\C"), kErrorSuccess);
  ASSERT_EQ(registry::CreateKey(kUser, u"AB"), kErrorSuccess);  // shares a prefix, not a parent
  ASSERT_EQ(registry::SetValue(kUser, u"A\\B\\C", u"v", kRegDword, std::string(4, '\0')), kErrorSuccess);
  EXPECT_EQ(registry::DeleteKey(kUser, u"A\\B"), kErrorAccessDenied);  // has a subkey
  EXPECT_EQ(registry::DeleteKey(kUser, u""), kErrorAccessDenied);
  EXPECT_EQ(registry::DeleteKey(kUser, u"a\\b\\c"), kErrorSuccess);
  EXPECT_EQ(registry::KeyExists(kUser, u"A\\B\\C"), kErrorFileNotFound);
  EXPECT_EQ(registry::DeleteKey(kUser, u"A\\B\\C"), kErrorFileNotFound);

  // Recreating the key shows whether its old value was left behind. Without the key the query
  // would give kErrorKeyDeleted and tell nothing about the value.
  ASSERT_EQ(registry::CreateKey(kUser, u"A\\B\\C"), kErrorSuccess);
  RegistryValue v;
  EXPECT_EQ(registry::QueryValue(kUser, u"A\\B\\C", u"v", &v), kErrorFileNotFound);  // went with its key
  EXPECT_EQ(registry::DeleteTree(kUser, u"A"), kErrorSuccess);
  EXPECT_EQ(registry::KeyExists(kUser, u"A"), kErrorFileNotFound);
  EXPECT_EQ(registry::KeyExists(kUser, u"A\\B"), kErrorFileNotFound);
  // DeleteTree has to match A itself and the paths that start with "A\", not just the letter A, or
  // AB would go too.
  EXPECT_EQ(registry::KeyExists(kUser, u"AB"), kErrorSuccess);
}

TEST_F(RegistryStoreTest, EightProcessesWritingAtOnceLoseNothing) {
  constexpr int kProcesses = 8, kValues = 40;
  // The key has to exist before the writers start, as SetValue doesn't create it and would give
  // kErrorKeyDeleted.
  ASSERT_EQ(registry::CreateKey(kUser, u"Software\\Queue"), kErrorSuccess);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A gtest failure recorded in a child would not reach the parent, so the child counts
      // failures and reports through its exit status.
      int failures = 0;
      for (int i = 0; i < kValues; ++i) {
        std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        std::u16string wide(name.begin(), name.end());
        std::string data(reinterpret_cast<const char*>(&i), 4);
        failures += registry::SetValue(kUser, u"Software\\Queue", wide, kRegDword, data) != kErrorSuccess;
      }
      // Ends the child at once. Returning instead would carry on with the test program in the
      // child and destroy its copy of dir_, which names the directory the others still write to.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<RegistryValue> values;
  ASSERT_EQ(registry::EnumValues(kUser, u"Software\\Queue", &values), kErrorSuccess);
  std::set<std::u16string> names;
  for (const RegistryValue& v : values) names.insert(v.name);
  // A write lost to another process's update would leave fewer than 8 * 40 = 320 names.
  EXPECT_EQ(names.size(), size_t(kProcesses * kValues));
  RegistryValue v;
  ASSERT_EQ(registry::QueryValue(kUser, u"Software\\Queue", u"p7_39", &v), kErrorSuccess);
  // The last i of the last process: 39 is 0x27, in little-endian bytes.
  EXPECT_EQ(v.data, std::string("\x27\0\0\0", 4));
}

}  // namespace
}  // namespace platform
