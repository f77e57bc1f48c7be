/*
 * Joins, splits and checks paths purely as text, without asking the file system. The header's
 * separator constants carry the platform differences, so one body serves both systems.
 * AddExtension uses BaseName to turn away paths that have no file name to extend.
 */
#include "base/file_path.h"

namespace base {
namespace {

bool IsSeparator(char16_t c) { return kPathSeparators.find(c) != std::u16string_view::npos; }

// Windows paths may start with a drive ("C:"), which is part of the root.
constexpr bool kHasDrives = kPathSeparator == u'\\';

}  // namespace

std::u16string JoinPath(std::u16string_view dir, std::u16string_view name) {
  if (dir.empty()) return std::u16string(name);
  // For "/" this drops to 0, and the separator added below restores the root.
  size_t end = dir.size();
  while (end > 0 && IsSeparator(dir[end - 1])) --end;
  std::u16string out(dir.substr(0, end));
  out += kPathSeparator;  // after the root this is the root's own separator
  out += name;
  return out;
}

std::u16string BaseName(std::u16string_view path) {
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  if (end == 0) return std::u16string();
  if (kHasDrives && end == 2 && path[1] == u':') return std::u16string();  // "C:\" is a root
  // For "/a/b/" the end is 4, the slash before it is at 2, and the component is the one character
  // at 3.
  size_t slash = path.find_last_of(kPathSeparators, end - 1);
  size_t begin = slash == std::u16string_view::npos ? 0 : slash + 1;
  return std::u16string(path.substr(begin, end - begin));
}

std::u16string AddExtension(std::u16string_view path, std::u16string_view extension) {
  std::u16string base = BaseName(path);
  if (base.empty() || base == u"." || base == u"..") return std::u16string();
  std::u16string out(path);
  if (extension.empty() || extension == u".") return out;
  // "a." with "txt" becomes "a.txt", without a second dot.
  if (extension[0] != u'.' && out.back() != u'.') out += u'.';
  out += extension;
  return out;
}

bool HasParentReference(std::u16string_view path) {
  size_t begin = 0;
  // Whole components are compared, so "a..b" passes while "a/.." is caught at its second
  // component. After the last one, begin is size + 1 and the loop ends.
  while (begin <= path.size()) {
    size_t end = path.find_first_of(kPathSeparators, begin);
    if (end == std::u16string_view::npos) end = path.size();
    if (path.substr(begin, end - begin) == u"..") return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace base
