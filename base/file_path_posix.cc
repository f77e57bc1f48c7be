/*
 * Finds the executable's folder through the /proc link and converts paths for system calls.
 */
#include "base/file_path.h"

#include <unistd.h>

#include <climits>

#include "platform/text.h"

namespace base {

std::u16string GetExeDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path silently, so a full buffer counts as cut.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::u16string();
  std::u16string exe = platform::Utf8ToUtf16(std::string_view(buf, static_cast<size_t>(n)));
  size_t slash = exe.find_last_of(kPathSeparator);
  if (slash == std::u16string::npos) return std::u16string();
  // "/tool" gives "/"; "/opt/tool" gives "/opt".
  return slash == 0 ? exe.substr(0, 1) : exe.substr(0, slash);
}

NativePath ToNative(std::u16string_view path) { return platform::Utf16ToUtf8(path); }

}  // namespace base
