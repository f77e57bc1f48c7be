// Long paths in the form the file functions take past MAX_PATH.
#include <gtest/gtest.h>

#include <string>

#include "platform/long_path_win.h"

namespace {

// The prefix is added once a path reaches 248 characters, 12 short of MAX_PATH, the limit Windows
// sets for folder names. The drive part takes 3 characters, so 244 more make 247 and stay plain,
// while 245 make 248.
TEST(LongPathWinTest, ExtendedLengthPath) {
  // 301 characters in two parts of 150, so the whole passes MAX_PATH while each part stays below
  // the usual 255-character limit for one name.
  const std::wstring deep = std::wstring(150, L'a') + L"\\" + std::wstring(150, L'b');
  struct Case {
    const char* name;
    std::wstring path;
    std::wstring expected;
  } cases[] = {
      {"short: unchanged", L"C:\\tool\\setup_old.exe", L"C:\\tool\\setup_old.exe"},
      {"just below the folder limit", L"C:\\" + std::wstring(244, L'a'), L"C:\\" + std::wstring(244, L'a')},
      {"at the folder limit", L"C:\\" + std::wstring(245, L'a'), L"\\\\?\\C:\\" + std::wstring(245, L'a')},
      {"long drive path", L"C:\\" + deep + L"\\setup_old.exe.bin",
       L"\\\\?\\C:\\" + deep + L"\\setup_old.exe.bin"},
      {"slashes and parent references resolved", L"C:/" + deep + L"/x/../setup_new.exe",
       L"\\\\?\\C:\\" + deep + L"\\setup_new.exe"},
      {"UNC path", L"\\\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" + deep},
      {"already extended", L"\\\\?\\C:\\" + deep + L"\\.\\x", L"\\\\?\\C:\\" + deep + L"\\.\\x"},
      {"device path", L"\\\\.\\" + deep, L"\\\\.\\" + deep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ExtendedLengthPath(c.path), c.expected) << c.name;
  }
}

}  // namespace
