// The entry t_errorChain::AddSystemError is expected to make for a Windows
// error code: "系统错误", the code, ": " and the system's text with its control
// characters as spaces. On Windows the text is the system's own, in the
// user's language (FormatMessageW); on POSIX it is the stand-in's English
// text, given by the test.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <string>

#include "platform/text.h"

namespace common_testing {

inline std::u16string SystemErrorEntry(uint32_t code, const char16_t* posix_text) {
  std::u16string text;
#ifdef _WIN32
  wchar_t* message = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                                 LANG_USER_DEFAULT, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (n == 0) return {};
  text.assign(platform::AsUtf16(message), n);
  LocalFree(message);
  static_cast<void>(posix_text);
#else
  text = std::u16string(posix_text) + u"\r\n";
#endif
  for (char16_t& c : text) {
    if (c >= 1 && c <= 31) c = u' ';
  }
  return u"系统错误" + platform::Utf8ToUtf16(std::to_string(code)) + u": " + text;
}

}  // namespace common_testing
