/*
 * Returns the language ID that Windows itself reports for the user.
 */
#include "platform/user_language.h"

#include <windows.h>

namespace platform {

uint16_t UserDefaultLanguage() { return GetUserDefaultLangID(); }

}  // namespace platform
