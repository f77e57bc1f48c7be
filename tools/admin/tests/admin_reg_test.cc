/*
 * Drives the reg command of the built setupmender-admin and checks it from two sides: by its text
 * and exit code, and by reading the store through platform::registry in the test's own process.
 * Both sides must use the same folder, so the fixture sets SETUPMENDER_REGISTRY_DIR for this
 * process and Reg also hands it to the program. Each test has its own TempDir and so starts with
 * an empty store. Exit code 2 marks a wrong command line and 1 a request that cannot be met.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_store.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;

class AdminRegTest : public ::testing::Test {
 protected:
  // Needed by the direct platform::registry calls, and by the delete test's run through sh, which
  // passes no environment of its own.
  void SetUp() override { setenv("SETUPMENDER_REGISTRY_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("SETUPMENDER_REGISTRY_DIR"); }

  RunResult Reg(std::vector<std::string> args) {
    args.insert(args.begin(), {testing_support::ToolDir() + "/setupmender-admin", "reg"});
    return RunProgram(args, {"SETUPMENDER_REGISTRY_DIR=" + dir_.path()});
  }
  // Add and delete share the success message, so this serves both, for setup steps as well as for
  // the behaviour under test.
  void ExpectOk(std::vector<std::string> args) {
    RunResult r = Reg(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
  }

  TempDir dir_;
};

TEST_F(AdminRegTest, AddStoresTypedValues) {
  ExpectOk({"add", "HKLM\\Software\\TorvaInput", "/ve", "/d", "/opt/torva"});
  // The long hive name and the different case must reach the key made above: both values are read
  // back through one path below.
  ExpectOk({"add", "hkey_local_machine\\SOFTWARE\\torvainput", "/v", "NoCheckSignature", "/t", "REG_DWORD", "/d", "1"});
  ExpectOk({"add", "HKCU\\Software\\X", "/v", "Hex", "/t", "reg_dword", "/d", "0x1F"});
  ExpectOk({"add", "HKCU\\Software\\X", "/v", "Blob", "/t", "REG_BINARY", "/d", "00ff10"});
  ExpectOk({"add", "HKCU\\Software\\X\\Empty"});

  using platform::RegistryHive;
  platform::RegistryValue v;
  ASSERT_EQ(platform::registry::QueryValue(RegistryHive::kLocalMachine, u"Software\\TorvaInput", u"", &v), 0u);
  EXPECT_EQ(v.type, platform::kRegSz);
  // REG_SZ data is UTF-16LE with its terminator: ten characters and a null, two bytes each, make
  // 22. The explicit length keeps the embedded zeros.
  EXPECT_EQ(v.data, std::string("/\0o\0p\0t\0/\0t\0o\0r\0v\0a\0\0\0", 22));
  ASSERT_EQ(platform::registry::QueryValue(RegistryHive::kLocalMachine, u"Software\\TorvaInput", u"nochecksignature", &v), 0u);
  EXPECT_EQ(v.type, platform::kRegDword);
  // A DWORD is stored as four bytes, lowest first; the hexadecimal 0x1F below becomes 1f 00 00 00
  // in the same way.
  EXPECT_EQ(v.data, std::string("\x01\0\0\0", 4));
  ASSERT_EQ(platform::registry::QueryValue(RegistryHive::kCurrentUser, u"Software\\X", u"Hex", &v), 0u);
  EXPECT_EQ(v.data, std::string("\x1f\0\0\0", 4));
  ASSERT_EQ(platform::registry::QueryValue(RegistryHive::kCurrentUser, u"Software\\X", u"Blob", &v), 0u);
  EXPECT_EQ(v.type, platform::kRegBinary);
  EXPECT_EQ(v.data, std::string("\x00\xff\x10", 3));
  EXPECT_EQ(platform::registry::KeyExists(RegistryHive::kCurrentUser, u"Software\\X\\Empty"), 0u);
}

TEST_F(AdminRegTest, QueryPrintsAsRegExe) {
  ExpectOk({"add", "HKCU\\Software\\Q", "/ve", "/d", "folder"});
  // The largest value a DWORD holds; BadInput shows that one more is refused.
  ExpectOk({"add", "HKCU\\Software\\Q", "/v", "Count", "/t", "REG_DWORD", "/d", "4294967295"});
  ExpectOk({"add", "HKCU\\Software\\Q", "/v", "Blob", "/t", "REG_BINARY", "/d", "abCD"});
  ExpectOk({"add", "HKCU\\Software\\Q\\Zeta"});
  ExpectOk({"add", "HKCU\\Software\\Q\\alpha"});

  RunResult r = Reg({"query", "HKCU\\Software\\Q"});
  EXPECT_EQ(r.exit_code, 0);
  // Values come in the order they were added, Count before Blob. Subkeys are sorted without regard
  // to case: Zeta was added first and precedes alpha in byte order, yet is listed last.
  EXPECT_EQ(r.out,
            "\nHKEY_CURRENT_USER\\Software\\Q\n"
            "    (Default)    REG_SZ    folder\n"
            "    Count    REG_DWORD    0xffffffff\n"
            "    Blob    REG_BINARY    ABCD\n"
            "\n"
            "HKEY_CURRENT_USER\\Software\\Q\\alpha\n"
            "HKEY_CURRENT_USER\\Software\\Q\\Zeta\n");
  // The lookup ignores case, and the output shows the name as stored.
  r = Reg({"query", "HKCU\\Software\\Q", "/v", "COUNT"});
  EXPECT_EQ(r.out, "\nHKEY_CURRENT_USER\\Software\\Q\n    Count    REG_DWORD    0xffffffff\n\n");
  r = Reg({"query", "HKCU\\Software\\Q\\Zeta", "/ve"});
  // An unset default value of an existing key is reported as such, whereas a named value that is
  // missing is an error, as the loop below shows.
  EXPECT_EQ(r.out, "\nHKEY_CURRENT_USER\\Software\\Q\\Zeta\n    (Default)    REG_SZ    (value not set)\n\n");

  for (std::vector<std::string> missing : {std::vector<std::string>{"query", "HKCU\\Software\\Nope"},
                                           std::vector<std::string>{"query", "HKCU\\Software\\Q", "/v", "Nope"}}) {
    r = Reg(missing);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: The system was unable to find the specified registry key or value.\n");
  }
}

TEST_F(AdminRegTest, DeleteValuesAndKeysWithTheirSubkeys) {
  ExpectOk({"add", "HKCU\\Software\\D\\Sub\\Deeper", "/v", "x", "/d", "1"});
  ExpectOk({"add", "HKCU\\Software\\D", "/v", "keep", "/d", "1"});
  ExpectOk({"add", "HKCU\\Software\\D", "/v", "drop", "/d", "1"});
  ExpectOk({"delete", "HKCU\\Software\\D", "/v", "DROP", "/f"});
  using platform::RegistryHive;
  platform::RegistryValue v;
  // 2 is the system's code for "not found"; 0 means success.
  EXPECT_EQ(platform::registry::QueryValue(RegistryHive::kCurrentUser, u"Software\\D", u"drop", &v), 2u);
  EXPECT_EQ(platform::registry::QueryValue(RegistryHive::kCurrentUser, u"Software\\D", u"keep", &v), 0u);

  // Without /f the question is asked; no answer cancels.
  RunResult r = RunProgram({"sh", "-c", "exec \"$@\" </dev/null", "sh", testing_support::ToolDir() + "/setupmender-admin",
                            "reg", "delete", "HKCU\\Software\\D"});
  EXPECT_EQ(r.out, "Permanently delete the registry key HKEY_CURRENT_USER\\Software\\D (Yes/No)? "
                   "The operation was cancelled by the user.\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(platform::registry::KeyExists(RegistryHive::kCurrentUser, u"Software\\D"), 0u);

  // The lower-case path must remove the key with everything below it but leave the parent,
  // Software, in place.
  ExpectOk({"delete", "hkcu\\software\\d", "/f"});
  EXPECT_EQ(platform::registry::KeyExists(RegistryHive::kCurrentUser, u"Software\\D"), 2u);
  EXPECT_EQ(platform::registry::KeyExists(RegistryHive::kCurrentUser, u"Software\\D\\Sub\\Deeper"), 2u);
  EXPECT_EQ(platform::registry::KeyExists(RegistryHive::kCurrentUser, u"Software"), 0u);
  EXPECT_EQ(Reg({"delete", "HKCU\\Software\\D", "/f"}).exit_code, 1);
}

// Rows with 2 break the command's syntax, such as an unknown option or /v together with /ve. Rows
// with 1 parse but carry something unusable: an unsupported root, a number over 32 bits, an odd
// count of hex digits, or a whole hive to delete.
TEST_F(AdminRegTest, BadInput) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{}, 2},
      {{"rename", "HKCU\\x"}, 2},
      {{"add"}, 2},
      {{"add", "HKCU\\x", "/q"}, 2},
      {{"add", "HKCU\\x", "/v"}, 2},
      {{"add", "HKCU\\x", "/v", "a", "/ve"}, 2},
      {{"query", "HKCU\\x", "/d", "1"}, 2},
      {{"add", "HKCR\\x", "/f"}, 1},
      {{"add", "HKCUX\\x", "/f"}, 1},
      {{"add", "HKCU\\x", "/v", "a", "/t", "REG_DWORD", "/d", "12z", "/f"}, 1},
      {{"add", "HKCU\\x", "/v", "a", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, 1},
      {{"add", "HKCU\\x", "/v", "a", "/t", "REG_BINARY", "/d", "abc", "/f"}, 1},
      {{"add", "HKCU\\x", "/v", "a", "/t", "REG_MULTI_SZ", "/d", "abc", "/f"}, 1},
      {{"delete", "HKCU", "/f"}, 1},
  };
  for (const Case& c : cases) {
    RunResult r = Reg(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << testing::PrintToString(c.args);
    EXPECT_FALSE(r.err.empty());
  }
  // The refused adds all name HKCU\x, so a missing key shows that none of them created it before
  // failing.
  EXPECT_EQ(platform::registry::KeyExists(platform::RegistryHive::kCurrentUser, u"x"), 2u);
}

}  // namespace
