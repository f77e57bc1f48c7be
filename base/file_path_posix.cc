#include "base/file_path.h"

#include <unistd.h>

#include <climits>

#include "platform/text.h"

namespace base {

std::u16string GetExeDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::u16string();
  std::u16string exe = platform::Utf8ToUtf16(std::string_view(buf, static_cast<size_t>(n)));
  size_t slash = exe.find_last_of(kPathSeparator);
  if (slash == std::u16string::npos) return std::u16string();
  return slash == 0 ? exe.substr(0, 1) : exe.substr(0, slash);
}

std::u16string JoinPath(std::u16string_view dir, std::u16string_view name) {
  if (dir.empty()) return std::u16string(name);
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == kPathSeparator) --end;
  std::u16string out(dir.substr(0, end));
  out += kPathSeparator;  // after the root this is the root's own separator
  out += name;
  return out;
}

std::u16string BaseName(std::u16string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == kPathSeparator) --end;
  size_t slash = path.find_last_of(kPathSeparator, end == 0 ? 0 : end - 1);
  size_t begin = (slash == std::u16string_view::npos || slash >= end) ? 0 : slash + 1;
  if (end == 0) return std::u16string();
  return std::u16string(path.substr(begin, end - begin));
}

std::u16string AddExtension(std::u16string_view path, std::u16string_view extension) {
  std::u16string base = BaseName(path);
  if (base.empty() || base == u"." || base == u"..") return std::u16string();
  std::u16string out(path);
  if (extension.empty() || extension == u".") return out;
  if (extension[0] != u'.' && out.back() != u'.') out += u'.';
  out += extension;
  return out;
}

bool HasParentReference(std::u16string_view path) {
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(kPathSeparator, begin);
    if (end == std::u16string_view::npos) end = path.size();
    if (path.substr(begin, end - begin) == u"..") return true;
    begin = end + 1;
  }
  return false;
}

std::string ToNative(std::u16string_view path) { return platform::Utf16ToUtf8(path); }

}  // namespace base
