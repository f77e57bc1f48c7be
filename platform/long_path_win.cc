#include "platform/long_path_win.h"

#include <windows.h>

namespace platform {
namespace {

// The shortest limit of the plain form: CreateDirectoryW's MAX_PATH - 12.
constexpr size_t kPlainLimit = MAX_PATH - 12;

}  // namespace

std::wstring ExtendedLengthPath(std::wstring_view path) {
  std::wstring text(path);
  if (text.size() < kPlainLimit || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
  // GetFullPathNameW takes and gives paths of any length.
  std::wstring full(GetFullPathNameW(text.c_str(), 0, nullptr, nullptr), L'\0');
  const DWORD n =
      full.empty() ? 0 : GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return text;
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return text;
}

}  // namespace platform
