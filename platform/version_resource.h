// The version resource (VS_VERSIONINFO) of a PE image: its translation table
// and its StringFileInfo strings, queried the way VerQueryValueW does
// ("\VarFileInfo\Translation", "\StringFileInfo\<table>\<name>").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct LanguageAndCodePage {
  uint16_t language = 0;
  uint16_t code_page = 0;
};

// The version numbers of the resource's VS_FIXEDFILEINFO (the root block's
// value, as VerQueryValueW gives it for "\"), each a pair of 16-bit numbers
// in the high and low word.
struct FixedFileInfo {
  uint32_t file_version_ms = 0;
  uint32_t file_version_ls = 0;
  uint32_t product_version_ms = 0;
  uint32_t product_version_ls = 0;
};

class VersionResource {
 public:
  // Parses the blocks of the resource. Each block is a 16-bit length, a 16-bit
  // value length, a 16-bit type, a NUL-terminated UTF-16 key, then the value
  // and the child blocks, each starting on a 4-byte boundary. A block that
  // claims more room than its parent has is cut at the parent's end; one
  // shorter than its own header ends its parent's child list. Nothing unless
  // the outer block is "VS_VERSION_INFO".
  static std::optional<VersionResource> Parse(std::span<const uint8_t> data);

  // The entries of "\VarFileInfo\Translation", in file order; empty when the
  // resource has none.
  const std::vector<LanguageAndCodePage>& translations() const { return translations_; }

  // The fixed information; nothing when the root block's value is shorter
  // than a VS_FIXEDFILEINFO or lacks its signature 0xFEEF04BD.
  const std::optional<FixedFileInfo>& fixed_file_info() const { return fixed_; }

  // The value of "\StringFileInfo\<llllcccc>\<name>", the table key being the
  // language and code page as eight hex digits. As with VerQueryValueW, keys
  // and names compare without regard to ASCII letter case and the first
  // matching table, then the first matching string in it, decides. The value
  // runs to its first NUL inside its block. Nothing when the table or the
  // string is not there; an empty text for a string with no value.
  std::optional<std::u16string> QueryString(uint16_t language, uint16_t code_page,
                                            std::u16string_view name) const;

 private:
  struct StringTable {
    std::u16string key;
    std::vector<std::pair<std::u16string, std::u16string>> strings;
  };

  VersionResource() = default;

  std::vector<LanguageAndCodePage> translations_;
  std::optional<FixedFileInfo> fixed_;
  std::vector<StringTable> tables_;
};

}  // namespace platform
