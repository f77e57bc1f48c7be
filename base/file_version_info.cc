/*
 * Looks up version strings by trying language and code page pairs in a fixed order, leaving the
 * table access to each platform's QueryString.
 */
#include "base/file_version_info.h"

#include "platform/user_language.h"

namespace base {
namespace {

constexpr uint16_t kLatin1CodePage = 1252;

}  // namespace

FileVersionInfo::~FileVersionInfo() = default;

std::u16string FileVersionInfo::file_version() const {
  // A missing string and an empty one look the same here; GetValue tells them apart.
  return GetValue(u"FileVersion").value_or(std::u16string());
}

std::optional<std::u16string> FileVersionInfo::GetValue(std::u16string_view name) const {
  const platform::LanguageAndCodePage first = first_translation_;
  const uint16_t user = platform::UserDefaultLanguage();
  const platform::LanguageAndCodePage order[] = {
      {first.language, first.code_page},
      {user, first.code_page},
      {first.language, kLatin1CodePage},
      {user, kLatin1CodePage},
  };
  for (const platform::LanguageAndCodePage& pair : order) {
    // The test is for presence, so an empty string that is found also ends the search.
    if (std::optional<std::u16string> value = QueryString(pair.language, pair.code_page, name)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace base
