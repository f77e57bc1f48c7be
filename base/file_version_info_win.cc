#include "base/file_version_info.h"

#include <windows.h>

#include <cwchar>

#include "base/file_path.h"
#include "platform/system_library.h"
#include "platform/text.h"

namespace base {
namespace {

// version.dll is no KnownDLL: it is loaded from the system folder when a
// version resource is first read, never imported.
struct t_versionFunctions {
  decltype(&GetFileVersionInfoSizeW) size = platform::SystemFunction<decltype(&GetFileVersionInfoSizeW)>(
      L"version.dll", "GetFileVersionInfoSizeW");
  decltype(&GetFileVersionInfoW) info =
      platform::SystemFunction<decltype(&GetFileVersionInfoW)>(L"version.dll", "GetFileVersionInfoW");
  decltype(&VerQueryValueW) query =
      platform::SystemFunction<decltype(&VerQueryValueW)>(L"version.dll", "VerQueryValueW");
  bool loaded() const { return size && info && query; }
};

const t_versionFunctions& Version() {
  static const t_versionFunctions functions;
  return functions;
}

// The value VerQueryValueW gives for `sub_block`; false when the block has
// none. `length` is in bytes for binary values and characters for strings.
bool Query(const std::vector<uint8_t>& data, const wchar_t* sub_block, void** value, UINT* length) {
  *value = nullptr;
  *length = 0;
  return Version().query(data.data(), sub_block, value, length) && *value;
}

}  // namespace

std::unique_ptr<FileVersionInfo> FileVersionInfo::CreateFileVersionInfo(std::u16string_view path) {
  if (HasParentReference(path)) return nullptr;
  if (!Version().loaded()) return nullptr;
  const std::wstring native = ToNative(path);
  DWORD ignored = 0;
  const DWORD size = Version().size(native.c_str(), &ignored);
  if (size == 0) return nullptr;
  std::unique_ptr<FileVersionInfo> info(new FileVersionInfo);
  info->data_.assign(size, 0);
  if (!Version().info(native.c_str(), 0, size, info->data_.data())) return nullptr;

  void* value = nullptr;
  UINT length = 0;
  if (!Query(info->data_, L"\\VarFileInfo\\Translation", &value, &length) || length < 4) {
    return nullptr;
  }
  const auto* translation = static_cast<const WORD*>(value);
  info->first_translation_ = {translation[0], translation[1]};

  if (Query(info->data_, L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    if (fixed->dwSignature == 0xFEEF04BD) {
      info->fixed_ = platform::FixedFileInfo{fixed->dwFileVersionMS, fixed->dwFileVersionLS,
                                             fixed->dwProductVersionMS, fixed->dwProductVersionLS};
    }
  }
  return info;
}

std::optional<std::u16string> FileVersionInfo::QueryString(uint16_t language, uint16_t code_page,
                                                           std::u16string_view name) const {
  // A name holding a backslash would reach another block than a string.
  if (name.find(u'\\') != std::u16string_view::npos) return std::nullopt;
  wchar_t table[16];
  std::swprintf(table, 16, L"%04x%04x", language, code_page);
  const std::wstring sub_block = std::wstring(L"\\StringFileInfo\\") + table + L"\\" +
                                 platform::Utf16ToWide(name);
  void* value = nullptr;
  UINT length = 0;
  if (!Version().query(data_.data(), sub_block.c_str(), &value, &length)) return std::nullopt;
  if (!value || length == 0) return std::u16string();
  // The length counts characters, the NUL included; the value ends at its first NUL.
  std::u16string_view text(static_cast<const char16_t*>(value), length);
  return std::u16string(text.substr(0, text.find(u'\0')));
}

}  // namespace base
