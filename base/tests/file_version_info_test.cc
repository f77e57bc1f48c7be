/*
 * Checks FileVersionInfo on installers built from scripts and on PE images assembled in memory.
 * Installer() runs a script through BuildInstaller, while the other cases fill a PeSpec, turn it
 * into bytes with BuildPe and write them into a TempDir; either way the path then goes to
 * CreateFileVersionInfo. A null result means there is no usable version information. An object
 * with an empty file_version() means the information is there but the search found no string, or
 * found an empty one. The lookup depends on the user's default language, so the tests on lookup
 * order hold the locale fixed with LocaleGuard first.
 */
#include "base/file_version_info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "platform/user_language.h"
#include "tests/support/pe_writer.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

using testing_support::BuildPe;
using testing_support::PeFile;
using testing_support::PeSpec;
using testing_support::PeStringTable;
using testing_support::PeVersionInfo;
using testing_support::TempDir;
using testing_support::WriteFile;

std::u16string U(const std::string& s) { return platform::Utf8ToUtf16(s); }

using testing_support::ScopedEnv;

// Clears LC_ALL, LC_MESSAGES and LANG for a test and restores them afterwards.
// On POSIX the user's default language is then 0x0409; on Windows they do not
// decide it.
struct LocaleGuard {
  // Each variable comes back when its member is destroyed, so the guard has to be a named local
  // that outlives the calls under test.
  ScopedEnv all{"LC_ALL"};
  ScopedEnv messages{"LC_MESSAGES"};
  ScopedEnv lang{"LANG"};
};

// Stands for the user's default language in the cases below.
constexpr uint16_t kUser = 0xFFFF;

// Builds an installer from version_lines and returns its path. The function returns a value, so it
// can use only EXPECT, not ASSERT, and the path comes back even after a failed build. This check
// then marks a test as failed even if it expects a null result and would otherwise pass.
std::string Installer(const TempDir& dir, const std::string& name, const std::string& version_lines) {
  const std::string out = dir.Join(name);
  // ${OUTFILE} goes into the script as it stands; nothing here replaces it. The empty section is
  // there because makensis refuses a script without one.
  const std::string script = "OutFile \"${OUTFILE}\"\nRequestExecutionLevel user\n" + version_lines +
                             "Section\nSectionEnd\n";
  std::string failure = testing_support::BuildInstaller(dir.path(), script, out);
  EXPECT_EQ(failure, "");
  return out;
}

// The string must come back exactly as the script gave it: the trailing blank and the commas stay.
// The numbers of VIProductVersion are no substitute either: noversionkey.exe has 10.1.0.1234 there
// and still gives empty text.
TEST(FileVersionInfoTest, ReadsInstallersBuiltWithMakensis) {
  LocaleGuard locale;
  TempDir dir;
  struct Case {
    const char* name;
    std::string lines;
    std::u16string expected;
  } cases[] = {
      {"plain.exe",
       "VIProductVersion \"10.1.0.1234\"\nVIAddVersionKey \"FileVersion\" \"10.1.0.1234\"\n",
       u"10.1.0.1234"},
      {"text.exe",
       "VIProductVersion \"10.2.0.99\"\n"
       "VIAddVersionKey \"FileVersion\" \"Release 10.2.0.99 (final) \"\n",
       u"Release 10.2.0.99 (final) "},
      {"commas.exe", "VIProductVersion \"1.2.3.4\"\nVIAddVersionKey \"FileVersion\" \"1,2,3,4\"\n",
       u"1,2,3,4"},
      // A Chinese (2052) table: its own translation entry leads the way there.
      {"chinese.exe",
       "VIProductVersion \"10.1.0.1234\"\n"
       "VIAddVersionKey /LANG=2052 \"FileVersion\" \"10.1.0.1234\"\n",
       u"10.1.0.1234"},
      // Version information without a FileVersion string.
      {"noversionkey.exe",
       "VIProductVersion \"10.1.0.1234\"\nVIAddVersionKey \"ProductName\" \"Sample\"\n", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FileVersionInfo> info =
        FileVersionInfo::CreateFileVersionInfo(U(Installer(dir, c.name, c.lines)));
    // Holds for noversionkey.exe too: a missing string gives an object with empty text, not null.
    // ASSERT, because the next line uses the pointer.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->file_version(), c.expected);
  }
}

// Unlike noversionkey.exe above, where one VIAddVersionKey is enough to give an object, these
// scripts have none and the result is null.
TEST(FileVersionInfoTest, InstallerWithoutVersionInformationGivesNothing) {
  TempDir dir;
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfo(U(Installer(dir, "none.exe", ""))));
  // VIProductVersion alone makes no version resource either.
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfo(
      U(Installer(dir, "fixedonly.exe", "VIProductVersion \"1.0.0.1\"\n"))));
}

struct LookupCase {
  const char* what;
  // Pairs of language and code page; the first pair steers the search.
  std::vector<std::pair<uint16_t, uint16_t>> translations;
  std::vector<PeStringTable> tables;
  const char* lang;  // LANG, or null for none
  // Empty both when nothing is found and when the value found is empty.
  std::u16string expected;
};

// With a first translation of 0x0804/936 and a user language of 0x0409, the cases expect the
// tables to be tried as 0x0804/936, 0x0409/936, 0x0804/1252, 0x0409/1252. The case where the
// translation's table wins lists its tables in reverse, so that taking the first table in the file
// would fail it.
TEST(FileVersionInfoTest, LookupOrder) {
  std::vector<LookupCase> cases = {
      {"the translation's own table", {{0x0409, 1200}},
       {{0x0409, 1200, {{u"FileVersion", u"1.0.0.1"}}}}, nullptr, u"1.0.0.1"},
      {"default language with the translation's code page", {{0x0804, 936}},
       {{0x0804, 1252, {{u"FileVersion", u"latin"}}}, {kUser, 936, {{u"FileVersion", u"user"}}}},
       nullptr, u"user"},
      {"translation present, table under 1252", {{0x0804, 936}},
       {{0x0804, 1252, {{u"FileVersion", u"latin"}}}}, nullptr, u"latin"},
      {"default language with 1252", {{0x0804, 936}},
       {{kUser, 1252, {{u"FileVersion", u"user latin"}}}}, nullptr, u"user latin"},
      {"the translation's table wins over the others", {{0x0804, 936}},
       {{kUser, 1252, {{u"FileVersion", u"fourth"}}},
        {0x0804, 1252, {{u"FileVersion", u"third"}}},
        {0x0804, 936, {{u"FileVersion", u"first"}}}},
       nullptr, u"first"},
      {"a table of another language is not consulted", {{0x0804, 936}},
       {{0x0407, 936, {{u"FileVersion", u"german"}}}}, nullptr, u""},
      {"only the first translation entry counts", {{0x0411, 932}, {0x0407, 1200}},
       {{0x0407, 1200, {{u"FileVersion", u"second"}}}}, nullptr, u""},
      {"an empty value is found and ends the search", {{0x0409, 1200}},
       {{0x0409, 1200, {{u"FileVersion", u""}}}, {0x0409, 1252, {{u"FileVersion", u"x"}}}},
       nullptr, u""},
      {"a table without the string ends that step only", {{0x0804, 936}},
       {{0x0804, 936, {{u"ProductName", u"p"}}}, {0x0804, 1252, {{u"FileVersion", u"3rd"}}}},
       nullptr, u"3rd"},
  };
#ifndef _WIN32
  // On POSIX the default language comes from the locale variables.
  cases.push_back({"default language from the locale", {{0x0804, 936}},
                   {{0x0407, 936, {{u"FileVersion", u"german"}}}}, "de_DE.UTF-8", u"german"});
#endif
  {
    // The language is read with the variables cleared, as the cases without a LANG of their own
    // will see it.
    LocaleGuard locale;
    const uint16_t user = platform::UserDefaultLanguage();
    // The cases stand the user's language against Chinese, German and Japanese.
    if (user == 0x0804 || user == 0x0407 || user == 0x0411) {
      GTEST_SKIP() << "the user's default language " << user << " is one the cases use as another";
    }
  }
  TempDir dir;
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before lang, so it is destroyed after it: LANG first returns to its cleared state
    // and then to the value it had before the test.
    LocaleGuard locale;
    std::optional<ScopedEnv> lang;
    if (c.lang) lang.emplace("LANG", c.lang);
    // Read after LANG is set, so that kUser becomes the language the lookup itself will see in
    // this case.
    const uint16_t user = platform::UserDefaultLanguage();
    PeSpec spec;
    PeVersionInfo version;
    version.translations = c.translations;
    version.string_tables = c.tables;
    // Works on the copy in version; the case itself keeps its kUser mark.
    for (PeStringTable& table : version.string_tables) {
      if (table.language == kUser) table.language = user;
    }
    spec.version = version;
    const std::string path = dir.Join("lookup.exe");
    WriteFile(path, BuildPe(spec).bytes);
    std::unique_ptr<FileVersionInfo> info = FileVersionInfo::CreateFileVersionInfo(U(path));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->file_version(), c.expected);
  }
}

// Without a language and code page to start from, the table is not reached although it holds
// FileVersion, and the result is null rather than an object with empty text.
TEST(FileVersionInfoTest, NoTranslationTableGivesNothing) {
  TempDir dir;
  for (bool with_var_file_info : {false, true}) {
    PeSpec spec;
    PeVersionInfo version;
    version.string_tables = {{0x0409, 1200, {{u"FileVersion", u"1.0.0.1"}}}};
    version.with_translation = with_var_file_info;
    version.translations = {};  // VarFileInfo, when written, has an empty table
    spec.version = version;
    const std::string path = dir.Join("notranslation.exe");
    WriteFile(path, BuildPe(spec).bytes);
    EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfo(U(path))) << with_var_file_info;
  }
}

TEST(FileVersionInfoTest, Pe32PlusAndArmImages) {
  TempDir dir;
  PeSpec spec;
  // In a PE32+ header the data directories start 16 bytes later than in PE32, so a reader with
  // fixed PE32 offsets would miss the resources.
  spec.pe32_plus = true;
  spec.machine = 0xaa64;
  PeVersionInfo version;
  version.string_tables = {{0x0409, 1200, {{u"FileVersion", u"2.0.0.7"}}}};
  spec.version = version;
  // One MiB after the image that belongs to no section; it must not disturb the lookup.
  spec.overlay = testing_support::RandomBytes(1 << 20, 3);
  const std::string path = dir.Join("arm64.exe");
  WriteFile(path, BuildPe(spec).bytes);
  std::unique_ptr<FileVersionInfo> info = FileVersionInfo::CreateFileVersionInfo(U(path));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->file_version(), u"2.0.0.7");
}

TEST(FileVersionInfoTest, UnreadableAndDamagedFilesGiveNothing) {
  TempDir dir;
  const PeFile file = BuildPe(testing_support::SpecWithFileVersion(u"1.0.0.1"));
  WriteFile(dir.Join("good.exe"), file.bytes);
  // Shows that the spec gives a readable file, so the null results below come from what is
  // different in each case.
  ASSERT_TRUE(FileVersionInfo::CreateFileVersionInfo(U(dir.Join("good.exe"))));

  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfo(U(dir.Join("missing.exe"))));
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfo(U(dir.path())));
  // The file object refuses a path with a ".." component, even to a good file.
  std::filesystem::create_directory(testing_support::FsPath(dir.Join("sub")));
  // sub exists and sub/.. is the temporary folder, so the path does lead to good.exe and the null
  // result cannot come from a missing file.
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfo(
      U(testing_support::PathJoin(testing_support::PathJoin(dir.Join("sub"), ".."), "good.exe"))));
  WriteFile(dir.Join("empty.exe"), "");
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfo(U(dir.Join("empty.exe"))));
  // The signature is right, but 19 bytes are less than the 64-byte DOS header, so the offset of
  // the PE header is not there to read.
  WriteFile(dir.Join("text.exe"), "MZ but nothing else");
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfo(U(dir.Join("text.exe"))));
}

#ifndef _WIN32
// Our own reader's bounds checks; on Windows GetFileVersionInfoW reads damaged
// files as the system does.
TEST(FileVersionInfoTest, CutAndOversizedImagesPosix) {
  TempDir dir;
  const PeFile file = BuildPe(testing_support::SpecWithFileVersion(u"1.0.0.1"));

  // Cut anywhere before the end of the version data: nothing.
  const size_t version_end = file.version_data_offset + file.version_data_size;
  // An odd step moves the cut through every alignment: 0, 7, 14 and 21 leave 0, 3, 2 and 1 when
  // divided by 4.
  for (size_t size = 0; size < version_end; size += 7) {
    WriteFile(dir.Join("cut.exe"), file.bytes.substr(0, size));
    EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfo(U(dir.Join("cut.exe")))) << size;
  }

  // A section that claims 4 GB of raw data: the reader reads only what the file
  // holds and still finds the version data inside it.
  std::string huge = file.bytes;
  // Section headers are 40 bytes each, so this is the second one. Its raw data size is at offset
  // 16, low byte first: FF FF FF 7F makes 0x7FFFFFFF, or 2147483647 bytes.
  const size_t rsrc_header = file.section_table_offset + 40;
  huge[rsrc_header + 16] = huge[rsrc_header + 17] = huge[rsrc_header + 18] = '\xff';
  huge[rsrc_header + 19] = '\x7f';
  WriteFile(dir.Join("huge.exe"), huge);
  std::unique_ptr<FileVersionInfo> info = FileVersionInfo::CreateFileVersionInfo(U(dir.Join("huge.exe")));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->file_version(), u"1.0.0.1");
}
#endif

}  // namespace
}  // namespace base
