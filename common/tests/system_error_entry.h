// The entry t_errorChain::AddSystemError is expected to make for a Windows
// error code: "系统错误", the code, ": " and the system's text with its control
// characters as spaces. On Windows the text is the system's own, in the
// user's language (FormatMessageW); on POSIX it is the stand-in's English
// text, given by the test. Made in common_fixtures_posix.cc and
// common_fixtures_win.cc, so that the tests need no Windows headers.
#pragma once

#include <cstdint>
#include <string>

namespace common_testing {

std::u16string SystemErrorEntry(uint32_t code, const char16_t* posix_text);

}  // namespace common_testing
