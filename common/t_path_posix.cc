#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/t_path.h"
#include "platform/text.h"

namespace t_path {
namespace {

constexpr char16_t kSeparator = u'/';

std::u16string_view View(const t_str& s) { return std::u16string_view(s.Text(), s.Length()); }

// Cuts `s` to its first `length` code units.
void Truncate(t_str& s, uint32_t length) {
  char16_t* buffer = s.GetBuffer(s.Length() + 1);
  buffer[length] = 0;
  s.ReleaseBuffer();
}

// An absolute folder from the environment variable `name`, if it holds one.
bool AbsoluteFromEnvironment(const char* name, std::string* out) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return false;
  *out = value;
  return true;
}

}  // namespace

bool GetOsVersion(t_osVersion* version, t_osVersion* product_version) {
  // There is no kernel32.dll to read: the stand-in is current Windows, 10.0.
  for (t_osVersion* record : {version, product_version}) {
    if (record == nullptr) continue;
    *record = t_osVersion();
    record->major = 10;
    record->minor = 0;
  }
  return true;
}

bool IsDirectory(const t_str& path) {
  std::u16string_view view = View(path);
  bool root = view.size() == 1 && view[0] == kSeparator;
  if (!root && !view.empty() && view.back() == kSeparator) view.remove_suffix(1);
  if (view.empty()) return false;
  struct stat st;
  if (stat(platform::Utf16ToUtf8(view).c_str(), &st) != 0) return false;
  return root || S_ISDIR(st.st_mode);
}

bool GetParent(const t_str& path, t_str& parent) {
  parent.Assign(path);
  const char16_t* text = parent.Text();
  for (uint32_t i = parent.Length(); i-- > 0;) {
    if (text[i] != kSeparator) continue;
    // The root's separator stays: the parent of "/a" is "/".
    Truncate(parent, i == 0 ? 1 : i);
    return true;
  }
  return false;
}

bool IsRoot(const t_str& path) { return path.Length() == 1 && path.Text()[0] == kSeparator; }

bool ShellAppDataFolder(bool current, t_str& out) {
  // The folder the user set for application data ($XDG_DATA_HOME) or the
  // default one (~/.local/share).
  std::string folder;
  if (current) {
    if (!AbsoluteFromEnvironment("XDG_DATA_HOME", &folder)) return false;
  } else {
    if (!AbsoluteFromEnvironment("HOME", &folder)) return false;
    if (folder.back() != '/') folder.push_back('/');
    folder += ".local/share";
  }
  std::u16string text = platform::Utf8ToUtf16(folder);
  out.Clear();
  out.Append(text.c_str(), static_cast<uint32_t>(text.size()));
  return true;
}

}  // namespace t_path
