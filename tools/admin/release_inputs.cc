#include "tools/admin/release_inputs.h"

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>

#include "base/file_version_info.h"
#include "platform/text.h"
#include "tools/admin/file_digests.h"
#include "tools/setupmender/patch_updater.h"

namespace admin::release {
namespace {

// Any 32-digit text stands in for a digest here: only the versions are asked about.
constexpr char16_t kAnyDigest[] = u"00000000000000000000000000000000";

// The FileVersion the install action compares --oldv/--newv with; empty when
// the file has none.
std::string FileVersionOf(const fs::path& path) {
  std::unique_ptr<base::FileVersionInfo> info = base::FileVersionInfo::CreateFileVersionInfo(path.u16string());
  return info ? platform::Utf16ToUtf8(info->file_version()) : std::string();
}

// Whether the install action takes `version` as a version switch.
bool UsableVersion(const std::string& version) {
  const std::u16string v = platform::Utf8ToUtf16(version);
  return PatchUpdater::InputsWellFormed(v, kAnyDigest, v, kAnyDigest);
}

bool IsInstallerName(const fs::path& path) {
  std::string ext = Utf8(path.extension());
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".exe";
}

}  // namespace

std::string Utf8(const fs::path& path) { return platform::Utf16ToUtf8(path.u16string()); }

fs::path PathOf(const std::string& utf8) { return fs::path(platform::Utf8ToUtf16(utf8)); }

std::optional<NewInstaller> ReadNewInstaller(const std::string& name, std::string* problem) {
  NewInstaller setup;
  std::error_code ec;
  setup.path = fs::absolute(PathOf(name), ec);
  setup.size = fs::file_size(setup.path, ec);
  std::optional<std::string> md5 = ec ? std::nullopt : Md5HexOfFile(setup.path);
  std::optional<std::string> sha256 = md5 ? Sha256HexOfFile(setup.path) : std::nullopt;
  if (!sha256) {
    *problem = "cannot read the new installer " + name;
    return std::nullopt;
  }
  setup.md5 = *md5;
  setup.sha256 = *sha256;
  setup.version = FileVersionOf(setup.path);
  if (!UsableVersion(setup.version)) {
    *problem = "the new installer " + name + " has no FileVersion of four dot-separated parts (found \"" +
               setup.version + "\")";
    return std::nullopt;
  }
  return setup;
}

std::vector<OldInstaller> ReadOldInstallers(const std::vector<std::string>& names, const NewInstaller& new_setup,
                                            std::vector<std::string>* notes) {
  std::vector<OldInstaller> olds;
  std::vector<fs::path> files;
  for (const std::string& name : names) {
    std::error_code ec;
    const fs::path path = fs::absolute(PathOf(name), ec);
    if (fs::is_directory(path, ec)) {
      std::vector<fs::path> found;
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (IsInstallerName(it->path()) && it->is_regular_file(type_ec)) found.push_back(it->path());
      }
      // A folder that cannot be listed to its end fails the release, so no
      // old release goes missing from the manifest unnoticed.
      if (ec) olds.push_back({path, "", "", 0, "cannot list the folder: " + ec.message()});
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.push_back(path);
    }
  }

  std::map<std::string, std::string> seen;  // contents -> the name that brought them
  for (const fs::path& file : files) {
    OldInstaller old;
    old.path = file;
    std::error_code ec;
    old.size = fs::file_size(file, ec);
    std::optional<std::string> sha256 = ec ? std::nullopt : Sha256HexOfFile(file);
    if (!sha256) {
      old.problem = "cannot read the file (missing or unreadable)";
      olds.push_back(old);
      continue;
    }
    old.sha256 = *sha256;
    if (old.sha256 == new_setup.sha256) {
      notes->push_back("skipped " + Utf8(file) + ": it is the new installer");
      continue;
    }
    if (auto [it, fresh] = seen.emplace(old.sha256, Utf8(file)); !fresh) {
      notes->push_back("skipped " + Utf8(file) + ": the same file as " + it->second);
      continue;
    }
    old.version = FileVersionOf(file);
    if (old.version.empty()) {
      old.problem = "no FileVersion in its version resource";
    } else if (!UsableVersion(old.version)) {
      old.problem = "FileVersion \"" + old.version + "\" is not four dot-separated parts";
    } else if (old.version == new_setup.version) {
      old.problem = "it has the new installer's version " + old.version;
    }
    olds.push_back(old);
  }

  // An installed version must lead to one patch: two old installers of one
  // version leave the update server no way to choose, so neither is published.
  std::map<std::string, std::vector<size_t>> by_version;
  for (size_t i = 0; i < olds.size(); ++i) {
    if (olds[i].problem.empty()) by_version[olds[i].version].push_back(i);
  }
  for (const auto& [version, indexes] : by_version) {
    if (indexes.size() < 2) continue;
    std::string all;
    for (size_t i : indexes) all += (all.empty() ? "" : ", ") + DisplayName(olds[i]);
    for (size_t i : indexes) olds[i].problem = "two or more old installers have version " + version + ": " + all;
  }
  return olds;
}

std::string DisplayName(const OldInstaller& old) { return Utf8(old.path.filename()); }

}  // namespace admin::release
