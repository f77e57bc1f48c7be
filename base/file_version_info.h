// Version information of an executable file: the kit's FileVersionInfo. On
// Windows it is read with GetFileVersionInfoSizeW / GetFileVersionInfoW /
// VerQueryValueW; on POSIX by our own bounds-checked reader of the version
// resource of PE32 and PE32+ files. Both look strings up in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/version_resource.h"

namespace base {

class FileVersionInfo {
 public:
  // A reader for the file at `path`, or null when the file cannot be read (a
  // path with a ".." component is refused), is not a PE image, has no version
  // resource, or its resource has no translation table (no entry in
  // "\VarFileInfo\Translation"). On POSIX only the headers and the section
  // data are read, never an overlay, and at most kMaxImageBytes in all.
  static std::unique_ptr<FileVersionInfo> CreateFileVersionInfo(std::u16string_view path);

  static constexpr size_t kMaxImageBytes = 64 * 1024 * 1024;

  FileVersionInfo(const FileVersionInfo&) = delete;
  FileVersionInfo& operator=(const FileVersionInfo&) = delete;
  ~FileVersionInfo();

  // The "FileVersion" string; empty when no table holds it. See GetValue.
  std::u16string file_version() const;

  // The string `name` from the first of these StringFileInfo tables that holds
  // it: the first translation entry's language and code page; the user's
  // default language (platform::UserDefaultLanguage) with that code page; the
  // entry's language with code page 1252; the default language with 1252.
  std::optional<std::u16string> GetValue(std::u16string_view name) const;

  // The version numbers of the fixed information (VerQueryValueW with "\");
  // nothing when the resource has none.
  const std::optional<platform::FixedFileInfo>& fixed_file_info() const { return fixed_; }

 private:
  FileVersionInfo() = default;

  // The string `name` of the table for `language` and `code_page`; nothing
  // when the table or the string is not there.
  std::optional<std::u16string> QueryString(uint16_t language, uint16_t code_page,
                                            std::u16string_view name) const;

  platform::LanguageAndCodePage first_translation_;
  std::optional<platform::FixedFileInfo> fixed_;
#ifdef _WIN32
  std::vector<uint8_t> data_;  // the block GetFileVersionInfoW filled
#else
  std::optional<platform::VersionResource> resource_;
#endif
};

}  // namespace base
