/*
 * Sets up the test fixtures through the Win32 file, registry and message calls. Paths arrive as
 * UTF-8 and are widened by W just before each call. The application-data folder is redirected by
 * rewriting one per-user registry value: the constructor saves its text and type, Set replaces it,
 * and the destructor writes the saved pair back or deletes the value.
 */
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "common/tests/common_fixtures.h"
#include "common/tests/system_error_entry.h"
#include "platform/text.h"

namespace common_testing {

std::u16string SystemErrorEntry(uint32_t code, const char16_t*) {
  wchar_t* message = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer. The result counts characters without the terminator; the block is copied, then must
  // go back through LocalFree.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                                 LANG_USER_DEFAULT, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (n == 0) return {};
  std::u16string text(platform::AsUtf16(message), n);
  LocalFree(message);
  for (char16_t& c : text) {
    if (c >= 1 && c <= 31) c = u' ';
  }
  return u"系统错误" + platform::Utf8ToUtf16(std::to_string(code)) + u": " + text;
}
namespace {

constexpr wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kAppData[] = L"AppData";

std::wstring W(const std::string& utf8) { return std::wstring(platform::AsWide(platform::Utf8ToUtf16(utf8))); }

HKEY ShellFolders() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot open the user's shell folders");
  }
  return key;
}

void SetAppData(DWORD type, const std::wstring& folder) {
  HKEY key = ShellFolders();
  // Registry sizes are bytes and include the terminator: a folder of 4 characters is stored as (4
  // + 1) * 2 = 10 bytes.
  LONG rc = RegSetValueExW(key, kAppData, 0, type, reinterpret_cast<const BYTE*>(folder.c_str()),
                           DWORD((folder.size() + 1) * sizeof(wchar_t)));
  // Closed before the result is tested, so that the throw below does not leak the key.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot set the AppData shell folder");
}

}  // namespace

void MakeReadOnly(const std::string& path) {
  if (!SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_READONLY)) {
    throw std::runtime_error("cannot make read-only: " + path);
  }
}

bool IsReadOnly(const std::string& path) {
  DWORD attributes = GetFileAttributesW(W(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

ScopedAppDataFolder::ScopedAppDataFolder() {
  HKEY key = ShellFolders();
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, kAppData, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    // Stored registry text need not end in a NUL. The extra zeroed element supplies one: 10 bytes
    // give 6 elements, of which the query fills at most 5.
    std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, kAppData, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
        ERROR_SUCCESS) {
      saved_ = platform::Utf16ToUtf8(platform::AsUtf16(value.data()));
      saved_type_ = type;
    }
  }
  RegCloseKey(key);
}

ScopedAppDataFolder::~ScopedAppDataFolder() {
  try {
    if (saved_) {
      // The saved type goes back with the text, so a REG_EXPAND_SZ value keeps its expandable
      // variables after Set has stored plain REG_SZ.
      SetAppData(saved_type_, W(*saved_));
    } else {
      HKEY key = ShellFolders();
      RegDeleteValueW(key, kAppData);
      RegCloseKey(key);
    }
  } catch (const std::exception&) {
    // Nothing more can be done from a destructor; the next test's setting
    // replaces the value anyway.
  }
}

void ScopedAppDataFolder::Set(const std::string& folder) { SetAppData(REG_SZ, W(folder)); }

OsFile::OsFile(const std::string& path)
    : handle_(CreateFileW(W(path).c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr)) {
  if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
}

OsFile::~OsFile() { CloseHandle(handle_); }

}  // namespace common_testing
