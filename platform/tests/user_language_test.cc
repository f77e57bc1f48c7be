/*
 * Checks how a POSIX locale name becomes a Windows language id, first for names passed in
 * directly, then with the name taken from the environment. Since the second way reads LC_ALL,
 * LC_MESSAGES and LANG, a guard object clears them before the test sets its own and puts the old
 * values back afterwards.
 */
#include "platform/user_language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

TEST(UserLanguageTest, LanguageIdForLocale) {
  struct Case {
    const char* locale;
    uint16_t id;
  } cases[] = {
      {"en_US.UTF-8", 0x0409}, {"en_GB.UTF-8", 0x0809}, {"de_DE.UTF-8", 0x0407},
      {"de_AT", 0x0c07},       {"fr_FR.UTF-8", 0x040c}, {"fr_CA", 0x0c0c},
      {"ja_JP.eucJP", 0x0411}, {"zh_CN.GB18030", 0x0804}, {"zh_TW.UTF-8", 0x0404},
      {"zh_HK", 0x0c04},       {"pt_BR", 0x0416},       {"pt_PT.UTF-8", 0x0816},
      {"de", 0x0407},          {"de_LU.UTF-8", 0x0407}, {"zh", 0x0804},
      {"ru_RU.KOI8-R", 0x0419}, {"ko_KR.UTF-8@euro", 0x0412},
      {"C", 0x0409},           {"C.UTF-8", 0x0409},     {"POSIX", 0x0409},
      {"", 0x0409},            {"xx_YY", 0x0409},       {"_DE", 0x0409},
  };
  // What follows a dot or @ doesn't affect the id. de_LU gets the id of plain de, 0x0407, while
  // the unknown language in xx_YY gives US English, 0x0409.
  for (const Case& c : cases) {
    EXPECT_EQ(LanguageIdForLocale(c.locale), c.id) << c.locale;
  }
}

// Sets or clears the three locale variables for one test and restores them.
class LocaleEnvironment {
 public:
  LocaleEnvironment() {
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(kNames[i]);
      // Keeps unset apart from set but empty. The copy also outlives later setenv calls.
      saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(kNames[i]);
    }
  }
  ~LocaleEnvironment() {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  std::optional<std::string> saved_[3];
};

TEST(UserLanguageTest, UserDefaultLanguageFollowsPosixPrecedence) {
  LocaleEnvironment env;
  EXPECT_EQ(UserDefaultLanguage(), 0x0409);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(UserDefaultLanguage(), 0x0407);
  setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  EXPECT_EQ(UserDefaultLanguage(), 0x0411);
  setenv("LC_ALL", "zh_TW.UTF-8", 1);
  EXPECT_EQ(UserDefaultLanguage(), 0x0404);
  // An empty value counts as not set.
  setenv("LC_ALL", "", 1);
  // LC_MESSAGES still holds ja_JP and comes next after LC_ALL.
  EXPECT_EQ(UserDefaultLanguage(), 0x0411);
}

}  // namespace
}  // namespace platform
