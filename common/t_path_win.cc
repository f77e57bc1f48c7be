#include <windows.h>

#include <shlobj.h>

#include "common/t_path.h"
#include "platform/system_library.h"
#include "platform/text.h"

namespace t_path {
namespace {

constexpr char16_t kSeparator = u'\\';

// Cuts `s` to its first `length` code units.
void Truncate(t_str& s, uint32_t length) {
  char16_t* buffer = s.GetBuffer(s.Length() + 1);
  buffer[length] = 0;
  s.ReleaseBuffer();
}

// "X:" alone.
bool IsDriveOnly(const t_str& path) { return path.Length() == 2 && path.Text()[1] == u':'; }

// "X:\".
bool IsDriveRoot(const t_str& path) {
  return path.Length() == 3 && path.Text()[1] == u':' && path.Text()[2] == kSeparator;
}

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

bool GetOsVersion(t_osVersion* version, t_osVersion* product_version) {
  // RtlGetVersion tells the version the system is, where GetVersionExW tells
  // the one the program's manifest lets it see (6.2 for every later system
  // without one).
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return false;
  auto rtl_get_version = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (!rtl_get_version) return false;
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  if (rtl_get_version(&info) != 0) return false;
  for (t_osVersion* record : {version, product_version}) {
    if (record == nullptr) continue;
    *record = t_osVersion();
    record->major = info.dwMajorVersion;
    record->minor = info.dwMinorVersion;
    record->build = info.dwBuildNumber;
  }
  return true;
}

bool IsDirectory(const t_str& path) {
  if (IsDriveOnly(path)) {
    t_str root(path);
    root.Append(u"\\");
    DWORD attributes = GetFileAttributesW(platform::AsWide(root.Text()));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  t_str copy(path);
  const bool root = IsDriveRoot(copy);
  if (!root && copy.Length() > 0 && copy.Text()[copy.Length() - 1] == kSeparator) {
    Truncate(copy, copy.Length() - 1);
  }
  if (copy.Length() == 0) return false;
  DWORD attributes = GetFileAttributesW(platform::AsWide(copy.Text()));
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return root || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool GetParent(const t_str& path, t_str& parent) {
  parent.Assign(path);
  const char16_t* text = parent.Text();
  for (uint32_t i = parent.Length(); i-- > 1;) {
    if (text[i] != kSeparator) continue;
    if (i < 2) return false;
    // A drive root keeps its separator: the parent of "C:\a" is "C:\".
    Truncate(parent, text[i - 1] == u':' ? i + 1 : i);
    return true;
  }
  return false;
}

bool IsRoot(const t_str& path) { return IsDriveRoot(path) || IsDriveOnly(path); }

bool ShellAppDataFolder(bool current, t_str& out) {
  out.Clear();
  wchar_t* buffer = platform::AsWide(out.GetBuffer(MAX_PATH + 1));
  const DWORD type = current ? SHGFP_TYPE_CURRENT : SHGFP_TYPE_DEFAULT;
  // shell32 from the system folder at run time: imported, it would bring
  // user32 and more along at load time.
  static const auto get_folder_path =
      platform::SystemFunction<decltype(&SHGetFolderPathW)>(L"shell32.dll", "SHGetFolderPathW");
  if (!get_folder_path || FAILED(get_folder_path(nullptr, CSIDL_APPDATA, nullptr, type, buffer))) {
    out.Clear();
    return false;
  }
  return out.ReleaseBuffer();
}

}  // namespace t_path
