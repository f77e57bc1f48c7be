#include "base/file_path.h"

#include <windows.h>

#include "platform/long_path_win.h"
#include "platform/text.h"

namespace base {

std::u16string GetExeDir() {
  // GetModuleFileNameW cuts a path that does not fit and says so only by
  // filling the buffer; grow until it fits (paths reach 32,767 characters).
  std::u16string exe;
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    exe.assign(size, u'\0');
    DWORD n = GetModuleFileNameW(nullptr, platform::AsWide(exe.data()), size);
    if (n == 0) return std::u16string();
    if (n < size) {
      exe.resize(n);
      break;
    }
    exe.clear();
  }
  size_t slash = exe.find_last_of(kPathSeparators);
  if (slash == std::u16string::npos) return std::u16string();
  // The folder of "C:\tool.exe" is the root "C:\", which keeps its separator.
  if (slash > 0 && exe[slash - 1] == u':') return exe.substr(0, slash + 1);
  return exe.substr(0, slash);
}

NativePath ToNative(std::u16string_view path) {
  return platform::ExtendedLengthPath(platform::Utf16ToWide(path));
}

}  // namespace base
