#include "common/t_path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/file_version_info.h"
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

void SetFromUtf8(const std::string& utf8, t_str& out) {
  std::u16string text = platform::Utf8ToUtf16(utf8);
  out.Clear();
  out.Append(text.c_str(), static_cast<uint32_t>(text.size()));
}

// An absolute folder from the environment variable `name`, if it holds one.
bool AbsoluteFromEnvironment(const char* name, std::string* out) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return false;
  *out = value;
  return true;
}

// The user's home folder, $HOME.
bool HomeFolder(std::string* out) { return AbsoluteFromEnvironment("HOME", out); }

// The folder the user set for application data ($XDG_DATA_HOME) or the
// default one (~/.local/share): the two lookups of the shell's folder query.
bool DataHome(bool current, t_str& out) {
  std::string folder;
  if (current) {
    if (!AbsoluteFromEnvironment("XDG_DATA_HOME", &folder)) return false;
  } else {
    if (!HomeFolder(&folder)) return false;
    if (folder.back() != '/') folder.push_back('/');
    folder += ".local/share";
  }
  SetFromUtf8(folder, out);
  return true;
}

struct ProductFolderCache {
  t_str folder;
  bool failed = false;
};

ProductFolderCache& ProductFolder() {
  static ProductFolderCache cache;
  return cache;
}

}  // namespace

bool ReadFileVersion(const t_str& path, t_version* file_version, t_version* product_version) {
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfo(View(path));
  if (!info || !info->fixed_file_info()) return false;
  const platform::FixedFileInfo& fixed = *info->fixed_file_info();
  auto split = [](uint32_t ms, uint32_t ls) {
    return t_version{static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms),
                     static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls)};
  };
  if (file_version != nullptr) *file_version = split(fixed.file_version_ms, fixed.file_version_ls);
  if (product_version != nullptr) {
    *product_version = split(fixed.product_version_ms, fixed.product_version_ls);
  }
  return true;
}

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

namespace {

struct VersionFacts {
  bool vista_or_later = false;
  bool windows8_or_later = false;
  bool windows2000 = false;
};

const VersionFacts& Facts() {
  static const VersionFacts facts = [] {
    VersionFacts f;
    t_osVersion v;
    if (GetOsVersion(&v, nullptr)) {
      f.vista_or_later = v.major > 5;
      f.windows8_or_later = v.major > 6 || (v.major == 6 && v.minor > 1);
      f.windows2000 = v.major == 5 && v.minor == 0;
    }
    return f;
  }();
  return facts;
}

}  // namespace

bool IsVistaOrLater() { return Facts().vista_or_later; }
bool IsWindows8OrLater() { return Facts().windows8_or_later; }
bool IsWindows2000() { return Facts().windows2000; }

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

bool GetRoamingAppData(t_errorChain& chain, t_str& out) {
  t_str folder;
  if (!DataHome(true, folder) && !DataHome(false, folder)) {
    chain.AddEntry().Append(u"获取用户文件夹错误");
    return false;
  }
  if (IsVistaOrLater()) {
    std::u16string_view view = View(folder);
    size_t last = view.rfind(kSeparator);
    std::u16string_view name = last == std::u16string_view::npos ? view : view.substr(last + 1);
    t_str parent;
    if (name == u"Application Data" && GetParent(folder, parent)) {
      parent.AppendPath(t_str(u"AppData/Roaming"));
      folder.Assign(parent);
    }
  }
  out.Assign(folder);
  return true;
}

bool GetUserDataFolder(t_errorChain& chain, t_str& out) {
  t_str roaming;
  if (!GetRoamingAppData(chain, roaming)) return false;
  if (!IsVistaOrLater()) {
    out.Assign(roaming);
    return true;
  }
  t_str parent;
  if (!GetParent(roaming, parent)) {
    t_str& entry = chain.AddEntry();
    entry.Append(u"获取用户文件夹错误(格式错误): ");
    entry.Append(roaming);
    return false;
  }
  for (const char16_t* name : {u"LocalLow", u"Roaming", u"Local"}) {
    t_str candidate(parent);
    candidate.AppendPath(t_str(name));
    if (IsDirectory(candidate)) {
      out.Assign(candidate);
      return true;
    }
  }
  out.Assign(roaming);
  return true;
}

bool GetProductDataFolder(t_errorChain& chain, t_str& out) {
  ProductFolderCache& cache = ProductFolder();
  if (cache.failed) {
    chain.AddEntry().Append(u"获取用户目录失败");
    return false;
  }
  if (cache.folder.Length() != 0) {
    out.Assign(cache.folder);
    return true;
  }
  if (!GetUserDataFolder(chain, out)) {
    cache.failed = true;
    return false;
  }
  out.Append(u"/TorvaPy");
  cache.folder.Assign(out);
  return true;
}

void ResetProductDataFolderForTesting() {
  ProductFolderCache& cache = ProductFolder();
  cache.folder.Clear();
  cache.failed = false;
}

}  // namespace t_path
