// Paths as UTF-16 text. On Windows "\" is the separator ("/" is accepted as
// one too, as the system does) and "X:\" a root; on POSIX "/" is the
// separator and the root.
#pragma once

#include <string>
#include <string_view>

namespace base {

#ifdef _WIN32
inline constexpr char16_t kPathSeparator = u'\\';
inline constexpr std::u16string_view kPathSeparators = u"\\/";
// The form the system's wide-character calls take.
using NativePath = std::wstring;
#else
inline constexpr char16_t kPathSeparator = u'/';
inline constexpr std::u16string_view kPathSeparators = u"/";
// The form the system's calls take: UTF-8.
using NativePath = std::string;
#endif

// The folder that holds the running executable; empty when it cannot be found.
std::u16string GetExeDir();

// `dir` and `name` with exactly one separator between them: trailing separators
// of `dir` are dropped and one kPathSeparator is inserted, except after the
// root, whose own separator stays the only one. An empty `dir` gives `name`.
std::u16string JoinPath(std::u16string_view dir, std::u16string_view name);

// The last component, trailing separators ignored ("/a/b/" gives "b"); empty
// for a root ("/", and on Windows "C:\" or "C:").
std::u16string BaseName(std::u16string_view path);

// `path` with `extension` appended to its complete file name. An extension that
// does not start with "." gets one. A path whose last component is empty, "."
// or ".." gives an empty path; an empty or "." extension leaves `path` as it is.
std::u16string AddExtension(std::u16string_view path, std::u16string_view extension);

// True when one of the path's components is exactly "..".
bool HasParentReference(std::u16string_view path);

// The path in the form the system's calls take: UTF-16 as wchar_t on Windows,
// in the extended-length form when it is too long for the plain one
// (platform/long_path_win.h); UTF-8 on POSIX.
NativePath ToNative(std::u16string_view path);

}  // namespace base
