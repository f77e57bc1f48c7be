#include "common/t_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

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

TEST(TPathTest, IsDirectoryOnRealFolders) {
  TempDir dir;
  std::string file = dir.Join("file");
  testing_support::WriteFile(file, "x");
  ASSERT_EQ(mkdir(dir.Join("sub").c_str(), 0700), 0);
  struct Case {
    std::string path;
    bool is_directory;
  };
  const Case cases[] = {
      {dir.path(), true},        {dir.path() + "/", true},       {dir.Join("sub"), true},
      {dir.Join("sub/"), true},  {file, false},
      {file + "/", false},       {dir.Join("missing"), false},   {"/", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(t_path::IsDirectory(Str(c.path)), c.is_directory) << c.path;
}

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

// Runs each test with HOME and XDG_DATA_HOME of its own, restored afterwards.
class DataFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    t_path::ResetProductDataFolderForTesting();
  }
  void TearDown() override {
    const char* names[] = {"HOME", "XDG_DATA_HOME"};
    for (size_t i = 0; i < 2; ++i) {
      if (saved_[i]) {
        setenv(names[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(names[i]);
      }
    }
    t_path::ResetProductDataFolderForTesting();
  }
  void MakeFolder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }

  TempDir home_;
  std::vector<std::optional<std::string>> saved_;
};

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
    if (c.xdg) {
      setenv("XDG_DATA_HOME", c.xdg->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    t_errorChain chain;
    t_str out;
    EXPECT_TRUE(t_path::GetRoamingAppData(chain, out));
    EXPECT_EQ(Utf8(out), c.expected) << c.xdg.value_or("(unset)");
  }
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  t_errorChain chain;
  t_str out;
  EXPECT_FALSE(t_path::GetRoamingAppData(chain, out));
  EXPECT_EQ(Entries(chain), std::vector<std::string>{"获取用户文件夹错误"});
}

TEST_F(DataFolderTest, UserDataFolderPrefersLocalLowThenRoamingThenLocal) {
  std::string base = home_.Join(".local");
  std::string roaming = base + "/share";
  MakeFolder(base);
  MakeFolder(roaming);
  auto user_folder = [] {
    t_errorChain chain;
    t_str out;
    EXPECT_TRUE(t_path::GetUserDataFolder(chain, out));
    return Utf8(out);
  };
  EXPECT_EQ(user_folder(), roaming);
  MakeFolder(base + "/Local");
  EXPECT_EQ(user_folder(), base + "/Local");
  MakeFolder(base + "/Roaming");
  EXPECT_EQ(user_folder(), base + "/Roaming");
  testing_support::WriteFile(base + "/LocalLow", "a file, not a folder");
  EXPECT_EQ(user_folder(), base + "/Roaming");
  std::remove((base + "/LocalLow").c_str());
  MakeFolder(base + "/LocalLow");
  EXPECT_EQ(user_folder(), base + "/LocalLow");
}

TEST_F(DataFolderTest, ProductDataFolderIsCachedAndItsFailureSticks) {
  t_errorChain chain;
  t_str out;
  ASSERT_TRUE(t_path::GetProductDataFolder(chain, out));
  EXPECT_EQ(Utf8(out), home_.path() + "/.local/share/TorvaPy");
  // The first answer holds for the life of the process.
  setenv("XDG_DATA_HOME", "/elsewhere", 1);
  t_str again;
  ASSERT_TRUE(t_path::GetProductDataFolder(chain, again));
  EXPECT_EQ(Utf8(again), home_.path() + "/.local/share/TorvaPy");
  EXPECT_TRUE(chain.Empty());

  t_path::ResetProductDataFolderForTesting();
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  t_errorChain failed;
  EXPECT_FALSE(t_path::GetProductDataFolder(failed, out));
  EXPECT_EQ(Entries(failed), std::vector<std::string>{"获取用户文件夹错误"});
  setenv("HOME", home_.path().c_str(), 1);
  t_errorChain later;
  EXPECT_FALSE(t_path::GetProductDataFolder(later, out));
  EXPECT_EQ(Entries(later), std::vector<std::string>{"获取用户目录失败"});
}

}  // namespace
