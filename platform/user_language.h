// The user's default language: GetUserDefaultLangID on Windows, its stand-in
// from the locale variables on POSIX.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

#ifndef _WIN32
// POSIX only: the Windows language ID (LANGID) for a POSIX locale name such as
// "de_DE.UTF-8" or "zh_TW": the language and territory before any "." or "@"
// are looked up in a table of common locales (en_US 0x0409, en_GB 0x0809,
// de_DE 0x0407, fr_FR 0x040C, ja_JP 0x0411, zh_CN 0x0804, zh_TW 0x0404, ...);
// a known language with an unknown or missing territory gives that language's
// primary ID ("de" gives 0x0407, "zh" 0x0804). "C", "POSIX", empty and
// unknown names give 0x0409 (English, United States).
uint16_t LanguageIdForLocale(std::string_view locale);
#endif

// The user's default language ID. On Windows GetUserDefaultLangID(). On
// POSIX LanguageIdForLocale of the first of LC_ALL, LC_MESSAGES and LANG that
// is set and not empty, the order in which POSIX consults them for messages;
// 0x0409 when none is.
uint16_t UserDefaultLanguage();

}  // namespace platform
