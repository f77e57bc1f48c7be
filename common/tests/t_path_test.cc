// Path operations, the version facts and the user's data folders. The rules
// that depend on the platform's roots and separator (the parent of a path,
// the version the POSIX build answers with, the XDG variables) are tested
// for POSIX here and for Windows in t_path_win_test.cc; the data folders are
// pointed at folders of the test's own through the platform's setting of the
// user's application-data folder (common_fixtures.h).
#include "common/t_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/tests/common_fixtures.h"
#include "platform/text.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FsPath;
using testing_support::PathJoin;
using testing_support::TempDir;

constexpr char kSep = testing_support::kSeparator;

std::string Utf8(const t_str& s) {
  return platform::Utf16ToUtf8(std::u16string(s.Text(), s.Length()));
}
t_str Str(const std::string& utf8) { return t_str(platform::Utf8ToUtf16(utf8).c_str()); }

std::vector<std::string> Entries(const t_errorChain& chain) {
  std::vector<std::string> out;
  for (const t_errorChain::Entry* e = chain.First(); e != nullptr; e = e->next) {
    out.push_back(Utf8(e->text));
  }
  return out;
}

// The root of the file system the temporary folders are on: "/" on POSIX,
// the drive's root ("C:\") on Windows.
std::string RootOf(const std::string& path) { return FsPath(path).root_path().string(); }

#ifndef _WIN32
// POSIX paths: "/" is the root and its own parent, and a separator at index 1
// is a parent like any other. (Drive roots: t_path_win_test.cc.)
TEST(TPathTest, GetParent) {
  struct Case {
    const char* path;
    bool found;
    const char* parent;
  };
  const Case cases[] = {
      {"/a/b", true, "/a"},  {"/a", true, "/"},       {"/", true, "/"},
      {"/a/", true, "/a"},   {"/a/b/c.txt", true, "/a/b"}, {"a/b", true, "a"},
      {"name", false, "name"}, {"", false, ""},
  };
  for (const Case& c : cases) {
    t_str parent(u"junk");
    EXPECT_EQ(t_path::GetParent(Str(c.path), parent), c.found) << c.path;
    EXPECT_EQ(Utf8(parent), c.parent) << c.path;
  }
  t_str same(u"/x/y");
  EXPECT_TRUE(t_path::GetParent(same, same));
  EXPECT_EQ(Utf8(same), "/x");
}
#endif

TEST(TPathTest, IsDirectoryOnRealFolders) {
  TempDir dir;
  std::string file = dir.Join("file");
  testing_support::WriteFile(file, "x");
  ASSERT_TRUE(std::filesystem::create_directory(FsPath(dir.Join("sub"))));
  struct Case {
    std::string path;
    bool is_directory;
  };
  const Case cases[] = {
      {dir.path(), true},          {dir.path() + kSep, true},         {dir.Join("sub"), true},
      {dir.Join("sub") + kSep, true}, {file, false},
      {file + kSep, false},        {dir.Join("missing"), false},      {RootOf(dir.path()), true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(t_path::IsDirectory(Str(c.path)), c.is_directory) << c.path;
}

#ifndef _WIN32
// The POSIX build has no system version to read and answers as current
// Windows; Windows reads its own (t_path_win_test.cc).
TEST(TPathTest, VersionPredicatesAnswerAsCurrentWindows) {
  t_path::t_osVersion version, product;
  ASSERT_TRUE(t_path::GetOsVersion(&version, &product));
  EXPECT_EQ(version.size, 276u);
  EXPECT_EQ(version.major, 10u);
  EXPECT_EQ(version.minor, 0u);
  EXPECT_EQ(version.platform_id, 2u);
  EXPECT_EQ(product.major, 10u);
  EXPECT_TRUE(t_path::IsVistaOrLater());
  EXPECT_TRUE(t_path::IsWindows8OrLater());
  EXPECT_FALSE(t_path::IsWindows2000());
}
#endif

TEST(TPathTest, ReadFileVersionOfAPeFile) {
  TempDir dir;
  testing_support::PeSpec spec;
  testing_support::PeVersionInfo info;
  info.fixed_version[0] = 8;
  info.fixed_version[1] = 7;
  info.fixed_version[2] = 65535;
  info.fixed_version[3] = 1;
  spec.version = info;
  std::string path = dir.Join("setup.exe");
  testing_support::WriteFile(path, testing_support::BuildPe(spec).bytes);

  t_path::t_version file{}, product{};
  ASSERT_TRUE(t_path::ReadFileVersion(Str(path), &file, &product));
  EXPECT_EQ(file, (t_path::t_version{8, 7, 65535, 1}));
  EXPECT_EQ(product, (t_path::t_version{8, 7, 65535, 1}));
  EXPECT_TRUE(t_path::ReadFileVersion(Str(path), &file, nullptr));

  testing_support::PeSpec bare;
  std::string no_resource = dir.Join("bare.exe");
  testing_support::WriteFile(no_resource, testing_support::BuildPe(bare).bytes);
  EXPECT_FALSE(t_path::ReadFileVersion(Str(no_resource), &file, nullptr));
  EXPECT_FALSE(t_path::ReadFileVersion(Str(dir.Join("missing.exe")), &file, nullptr));
  testing_support::WriteFile(dir.Join("text.exe"), "not an image");
  EXPECT_FALSE(t_path::ReadFileVersion(Str(dir.Join("text.exe")), &file, nullptr));
}

// Runs each test with the user's application-data folder (and on POSIX HOME)
// pointed at folders of its own, restored afterwards, and the product data
// folder looked up afresh.
class DataFolderTest : public testing::Test {
 protected:
  void SetUp() override { t_path::ResetProductDataFolderForTesting(); }
  void TearDown() override { t_path::ResetProductDataFolderForTesting(); }
  void MakeFolder(const std::string& path) { ASSERT_TRUE(std::filesystem::create_directory(FsPath(path))) << path; }

  TempDir home_;
  common_testing::ScopedAppDataFolder app_data_;
  testing_support::ScopedEnv home_env_{"HOME", home_.path()};
};

#ifndef _WIN32
// The XDG variables are the POSIX build's source of the folder.
TEST_F(DataFolderTest, RoamingFolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, home_.path() + "/.local/share"},
      {"", home_.path() + "/.local/share"},
      {"relative/data", home_.path() + "/.local/share"},
      {"/srv/data", "/srv/data"},
      {"/srv/x/Application Data", "/srv/x/AppData/Roaming"},
      {"/Application Data", "/AppData/Roaming"},
      {"/srv/application data", "/srv/application data"},
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    t_errorChain chain;
    t_str out;
    EXPECT_TRUE(t_path::GetRoamingAppData(chain, out));
    EXPECT_EQ(Utf8(out), c.expected) << c.xdg.value_or("(unset)");
  }
  testing_support::ScopedEnv no_xdg("XDG_DATA_HOME");
  testing_support::ScopedEnv no_home("HOME");
  t_errorChain chain;
  t_str out;
  EXPECT_FALSE(t_path::GetRoamingAppData(chain, out));
  EXPECT_EQ(Entries(chain), std::vector<std::string>{"获取用户文件夹错误"});
}
#endif

TEST_F(DataFolderTest, ApplicationDataBecomesAppDataRoaming) {
  struct Case {
    std::string folder;    // below home_
    std::string expected;  // below home_
  };
  const Case cases[] = {
      {PathJoin("x", "Application Data"), PathJoin(PathJoin("x", "AppData"), "Roaming")},
      {PathJoin("y", "application data"), PathJoin("y", "application data")},  // the name is case-sensitive
      {PathJoin("z", "Application Data2"), PathJoin("z", "Application Data2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // The folder exists, so that the shell reports it.
    ASSERT_TRUE(std::filesystem::create_directories(FsPath(home_.Join(c.folder))));
    app_data_.Set(home_.Join(c.folder));
    t_errorChain chain;
    t_str out;
    EXPECT_TRUE(t_path::GetRoamingAppData(chain, out));
    EXPECT_EQ(Utf8(out), home_.Join(c.expected));
  }
}

TEST_F(DataFolderTest, UserDataFolderPrefersLocalLowThenRoamingThenLocal) {
  std::string base = home_.Join("AppData");
  std::string roaming = PathJoin(base, "share");
  MakeFolder(base);
  MakeFolder(roaming);
  app_data_.Set(roaming);
  auto user_folder = [] {
    t_errorChain chain;
    t_str out;
    EXPECT_TRUE(t_path::GetUserDataFolder(chain, out));
    return Utf8(out);
  };
  EXPECT_EQ(user_folder(), roaming);
  MakeFolder(PathJoin(base, "Local"));
  EXPECT_EQ(user_folder(), PathJoin(base, "Local"));
  MakeFolder(PathJoin(base, "Roaming"));
  EXPECT_EQ(user_folder(), PathJoin(base, "Roaming"));
  testing_support::WriteFile(PathJoin(base, "LocalLow"), "a file, not a folder");
  EXPECT_EQ(user_folder(), PathJoin(base, "Roaming"));
  std::filesystem::remove(FsPath(PathJoin(base, "LocalLow")));
  MakeFolder(PathJoin(base, "LocalLow"));
  EXPECT_EQ(user_folder(), PathJoin(base, "LocalLow"));
}

TEST_F(DataFolderTest, ProductDataFolderIsCached) {
  const std::string first = home_.Join("first"), second = home_.Join("second");
  MakeFolder(first);
  MakeFolder(second);
  app_data_.Set(first);
  t_errorChain chain;
  t_str out;
  ASSERT_TRUE(t_path::GetProductDataFolder(chain, out));
  EXPECT_EQ(Utf8(out), PathJoin(first, "TorvaPy"));
  // The first answer holds for the life of the process.
  app_data_.Set(second);
  t_str again;
  ASSERT_TRUE(t_path::GetProductDataFolder(chain, again));
  EXPECT_EQ(Utf8(again), PathJoin(first, "TorvaPy"));
  EXPECT_TRUE(chain.Empty());
}

TEST_F(DataFolderTest, ProductDataFolderFailureSticks) {
#ifdef _WIN32
  // A drive alone has no parent to look for LocalLow in.
  const std::string drive = RootOf(home_.path()).substr(0, 2);
  app_data_.Set(drive);
  const std::vector<std::string> first_failure = {"获取用户文件夹错误(格式错误): " + drive};
#else
  // Without HOME and XDG_DATA_HOME there is no folder at all.
  testing_support::ScopedEnv no_xdg("XDG_DATA_HOME");
  testing_support::ScopedEnv no_home("HOME");
  const std::vector<std::string> first_failure = {"获取用户文件夹错误"};
#endif
  t_str out;
  t_errorChain failed;
  EXPECT_FALSE(t_path::GetProductDataFolder(failed, out));
  EXPECT_EQ(Entries(failed), first_failure);
  // Once the folder could be found it still is not looked for again.
  app_data_.Set(home_.path());
  testing_support::ScopedEnv home("HOME", home_.path());
  t_errorChain later;
  EXPECT_FALSE(t_path::GetProductDataFolder(later, out));
  EXPECT_EQ(Entries(later), std::vector<std::string>{"获取用户目录失败"});
}

}  // namespace
