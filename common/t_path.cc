/*
 * Answers Windows version questions, reads the versions of a PE file and works out where the
 * product keeps its per-user data. GetProductDataFolder builds on GetUserDataFolder, which builds
 * on GetRoamingAppData, and remembers the result or the failure for the process. The version
 * facts, likewise computed once, decide whether the Vista folder layout applies. Failed folder
 * lookups are described in the caller's error chain.
 */
#include "common/t_path.h"

#include <memory>
#include <string_view>

#include "base/file_path.h"
#include "base/file_version_info.h"

namespace t_path {
namespace {

std::u16string_view View(const t_str& s) { return std::u16string_view(s.Text(), s.Length()); }

struct ProductFolderCache {
  t_str folder;
  bool failed = false;
};

ProductFolderCache& ProductFolder() {
  static ProductFolderCache cache;
  return cache;
}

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
      // Windows 7 reports 6.1 and Windows 8 reports 6.2, so minor must exceed 1 under major 6;
      // 10.0 passes on major alone.
      f.windows8_or_later = v.major > 6 || (v.major == 6 && v.minor > 1);
      f.windows2000 = v.major == 5 && v.minor == 0;
    }
    return f;
  }();
  return facts;
}

}  // namespace

bool ReadFileVersion(const t_str& path, t_version* file_version, t_version* product_version) {
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfo(View(path));
  if (!info || !info->fixed_file_info()) return false;
  const platform::FixedFileInfo& fixed = *info->fixed_file_info();
  // Each 32-bit half holds two parts, the high word first: ms 0x000A0001 and ls 0x00020003 give
  // 10.1.2.3.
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

bool IsVistaOrLater() { return Facts().vista_or_later; }
bool IsWindows8OrLater() { return Facts().windows8_or_later; }
bool IsWindows2000() { return Facts().windows2000; }

bool GetRoamingAppData(t_errorChain& chain, t_str& out) {
  t_str folder;
  if (!ShellAppDataFolder(true, folder) && !ShellAppDataFolder(false, folder)) {
    chain.AddEntry().Append(u"获取用户文件夹错误");
    return false;
  }
  if (IsVistaOrLater()) {
    std::u16string_view view = View(folder);
    size_t last = view.rfind(base::kPathSeparator);
    std::u16string_view name = last == std::u16string_view::npos ? view : view.substr(last + 1);
    t_str parent;
    if (name == u"Application Data" && GetParent(folder, parent)) {
      parent.AppendPath(t_str(u"AppData"));
      parent.AppendPath(t_str(u"Roaming"));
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
  // Tested before the folder so that a failed lookup is not repeated; later callers get just this
  // short message, as the detailed cause went to the first caller's chain.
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
  const char16_t separator[] = {base::kPathSeparator, 0};
  out.Append(separator);
  out.Append(u"TorvaPy");
  // Stored only after the product name is appended, so a non-empty cached folder is the finished
  // path.
  cache.folder.Assign(out);
  return true;
}

void ResetProductDataFolderForTesting() {
  ProductFolderCache& cache = ProductFolder();
  cache.folder.Clear();
  cache.failed = false;
}

}  // namespace t_path
