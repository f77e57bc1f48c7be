// Version information of an executable file: the kit's FileVersionInfo, read
// by our own bounds-checked reader of the version resource of PE32 and PE32+
// files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/version_resource.h"

namespace base {

class FileVersionInfo {
 public:
  // A reader for the file at `path`, or null when the file cannot be read
  // through base::File (a path with a ".." component is refused), is not a PE
  // image, has no version resource, or its resource has no translation table
  // (no entry in "\VarFileInfo\Translation"). Only the headers and the section
  // data are read, never an overlay, and at most kMaxImageBytes in all.
  static std::unique_ptr<FileVersionInfo> CreateFileVersionInfo(std::u16string_view path);

  static constexpr size_t kMaxImageBytes = 64 * 1024 * 1024;

  FileVersionInfo(const FileVersionInfo&) = delete;
  FileVersionInfo& operator=(const FileVersionInfo&) = delete;

  // The "FileVersion" string; empty when no table holds it. See GetValue.
  std::u16string file_version() const;

  // The string `name` from the first of these StringFileInfo tables that holds
  // it: the first translation entry's language and code page; the user's
  // default language (platform::UserDefaultLanguage: 0x0409 unless LC_ALL,
  // LC_MESSAGES or LANG names another locale) with that code page; the
  // entry's language with code page 1252; the default language with 1252.
  std::optional<std::u16string> GetValue(std::u16string_view name) const;

  // The version numbers of the fixed information (VerQueryValueW with "\");
  // nothing when the resource has none.
  const std::optional<platform::FixedFileInfo>& fixed_file_info() const {
    return resource_.fixed_file_info();
  }

 private:
  explicit FileVersionInfo(platform::VersionResource resource);

  platform::VersionResource resource_;
};

}  // namespace base
