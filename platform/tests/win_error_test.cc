/*
 * Checks the texts and codes of Win32-style errors on both platforms. The texts are held to the
 * same rules on each, while the source of the last error differs: the thread's last-error value on
 * Windows, errno elsewhere.
 */
#include "platform/win_error.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace platform {
namespace {

// The empty check comes first because back() must not be called on an empty string.
bool EndsWithBlankOrLineEnd(const std::u16string& text) {
  return !text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ');
}

TEST(WinErrorTest, TextsHaveNoLineEnd) {
  for (uint32_t code : {kErrorSuccess, kErrorFileNotFound, kErrorAccessDenied,
                        kErrorSharingViolation, kErrorKeyDeleted, kErrorModNotFound}) {
    const std::u16string text = WinErrorText(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_FALSE(EndsWithBlankOrLineEnd(text)) << code;
    EXPECT_EQ(text.find(u"\r\n"), std::u16string::npos) << code;
  }
  // Codes with the customer bit are never the system's: no text at all.
  EXPECT_EQ(WinErrorText(0x2000ABCDu), u"");
  // 0x2000ABCD has bit 29 (0x20000000) set, which is the customer bit.
  EXPECT_EQ(KnownWinErrorText(0x2000ABCDu), u"");
  EXPECT_EQ(KnownWinErrorText(kErrorFileNotFound), u"The system cannot find the file specified.");
}

#ifdef _WIN32
TEST(WinErrorTest, LastErrorIsTheThreadsAndSurvivesReadingATextWindows) {
  SetLastError(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(LastWinError(), kErrorSharingViolation);
  // The text is dropped; the call matters only for what it could do to the last error set above.
  WinErrorText(kErrorFileNotFound);
  WinErrorText(0x2000ABCDu);  // the failing lookups set errors of their own
  EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
}
#else
TEST(WinErrorTest, LastErrorComesFromErrnoPosix) {
  struct Case {
    int err;
    uint32_t code;
  } cases[] = {{ENOENT, kErrorFileNotFound}, {EACCES, kErrorAccessDenied},
               {ENOSPC, kErrorDiskFull},     {0, kErrorSuccess},
               {EOWNERDEAD, kErrorGenFailure}};
  for (const Case& c : cases) {
    // Set right before the call, since the checks of the previous round may change errno.
    errno = c.err;
    EXPECT_EQ(LastWinError(), c.code) << c.err;
  }
}
#endif

}  // namespace
}  // namespace platform
