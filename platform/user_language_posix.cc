/*
 * Derives a Windows language ID from the POSIX locale variables. UserDefaultLanguage picks the
 * variable and LanguageIdForLocale looks its value up in a constant table, first with the
 * territory and then by language alone. Both fall back to 0x0409.
 */
#include "platform/user_language.h"

#include <cstdlib>

namespace platform {
namespace {

constexpr uint16_t kEnglishUnitedStates = 0x0409;

// An id must not be 0, because Lookup returns 0 for "not found".
struct LocaleId {
  std::string_view name;  // "ll" or "ll_CC"
  uint16_t id;
};

// Languages alone first give the primary ID used when the territory is not
// listed; the territories follow.
constexpr LocaleId kLocales[] = {
    {"ar", 0x0401},    {"cs", 0x0405},    {"da", 0x0406},    {"de", 0x0407},
    {"el", 0x0408},    {"en", 0x0409},    {"es", 0x0c0a},    {"fi", 0x040b},
    {"fr", 0x040c},    {"he", 0x040d},    {"hu", 0x040e},    {"it", 0x0410},
    {"ja", 0x0411},    {"ko", 0x0412},    {"nl", 0x0413},    {"nb", 0x0414},
    {"pl", 0x0415},    {"pt", 0x0416},    {"ru", 0x0419},    {"sv", 0x041d},
    {"th", 0x041e},    {"tr", 0x041f},    {"uk", 0x0422},    {"vi", 0x042a},
    {"zh", 0x0804},
    {"de_AT", 0x0c07}, {"de_CH", 0x0807}, {"de_DE", 0x0407}, {"en_AU", 0x0c09},
    {"en_CA", 0x1009}, {"en_GB", 0x0809}, {"en_IE", 0x1809}, {"en_NZ", 0x1409},
    {"en_US", 0x0409}, {"es_ES", 0x0c0a}, {"es_MX", 0x080a}, {"fr_BE", 0x080c},
    {"fr_CA", 0x0c0c}, {"fr_CH", 0x100c}, {"fr_FR", 0x040c}, {"it_IT", 0x0410},
    {"ja_JP", 0x0411}, {"ko_KR", 0x0412}, {"nl_BE", 0x0813}, {"nl_NL", 0x0413},
    {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"ru_RU", 0x0419}, {"zh_CN", 0x0804},
    {"zh_HK", 0x0c04}, {"zh_MO", 0x1404}, {"zh_SG", 0x1004}, {"zh_TW", 0x0404},
};

// The ID of a table entry, or 0.
uint16_t Lookup(std::string_view name) {
  // The comparison is exact and case-sensitive.
  for (const LocaleId& entry : kLocales) {
    if (entry.name == name) return entry.id;
  }
  return 0;
}

}  // namespace

uint16_t LanguageIdForLocale(std::string_view locale) {
  // "de_AT.UTF-8" is cut to "de_AT" and gives 0x0c07; without a "." or "@" the whole name is kept.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (uint16_t id = Lookup(locale)) return id;
  // "pt_AO" is not listed, so "pt" decides and gives 0x0416.
  if (uint16_t id = Lookup(locale.substr(0, locale.find('_')))) return id;
  return kEnglishUnitedStates;
}

uint16_t UserDefaultLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first non-empty value settles the matter even when it is unknown: LC_ALL=C gives 0x0409
    // whatever LANG says.
    if (value && *value) return LanguageIdForLocale(value);
  }
  return kEnglishUnitedStates;
}

}  // namespace platform
