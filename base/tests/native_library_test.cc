#include "base/native_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/file_path.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

std::u16string U(const std::string& s) { return platform::Utf8ToUtf16(s); }

// A library every system of the build has, and a function it exports.
#ifdef _WIN32
std::u16string SystemLibrary() {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return JoinPath(platform::AsUtf16(std::wstring_view(folder, n)), u"kernel32.dll");
}
constexpr char kExport[] = "GetTickCount";
#else
std::u16string SystemLibrary() { return u"libc.so.6"; }
constexpr char kExport[] = "getpid";
#endif

TEST(NativeLibraryTest, LoadsAndFindsFunctions) {
  std::string error;
  NativeLibrary library = LoadNativeLibrary(SystemLibrary(), &error);
  ASSERT_TRUE(library) << error;
  EXPECT_TRUE(GetFunctionPointerFromNativeLibrary(library, kExport));
  EXPECT_FALSE(GetFunctionPointerFromNativeLibrary(library, "setupmender_no_such_export"));
  UnloadNativeLibrary(library);
  EXPECT_FALSE(GetFunctionPointerFromNativeLibrary(nullptr, kExport));
}

TEST(NativeLibraryTest, FailuresSayWhy) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.Join("7z.dll"), "not a library at all");
  const std::filesystem::path before = std::filesystem::current_path();
  struct Case {
    std::string path;
    const char* code;  // the Windows error code the text ends with
  } cases[] = {
      {dir.Join("missing.dll"), "(126)"},  // ERROR_MOD_NOT_FOUND
      {dir.Join("7z.dll"), "(193)"},       // ERROR_BAD_EXE_FORMAT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(LoadNativeLibrary(U(c.path), &error));
    EXPECT_FALSE(error.empty());
#ifdef _WIN32
    // The system's text and the code: "... (126)".
    EXPECT_TRUE(error.ends_with(std::string(" ") + c.code)) << error;
    EXPECT_GT(error.size(), std::strlen(c.code) + 1) << error;
#else
    EXPECT_NE(error.find(c.path), std::string::npos) << error;  // dlerror names the file
#endif
    // A failed load leaves the current folder where it was.
    EXPECT_EQ(std::filesystem::current_path(), before);
  }
  EXPECT_FALSE(LoadNativeLibrary(U(dir.Join("missing.dll"))));  // the reason is optional
}

}  // namespace
}  // namespace base
