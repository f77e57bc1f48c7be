// Paths as UTF-16 text. On POSIX "/" is the separator and the root.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr char16_t kPathSeparator = u'/';

// The folder that holds the running executable; empty when it cannot be found.
std::u16string GetExeDir();

// `dir` and `name` with exactly one separator between them: trailing separators
// of `dir` are dropped and one is inserted, except after the root, whose own
// separator stays the only one. An empty `dir` gives `name`.
std::u16string JoinPath(std::u16string_view dir, std::u16string_view name);

// The last component, trailing separators ignored ("/a/b/" gives "b").
std::u16string BaseName(std::u16string_view path);

// `path` with `extension` appended to its complete file name. An extension that
// does not start with "." gets one. A path whose last component is empty, "."
// or ".." gives an empty path; an empty or "." extension leaves `path` as it is.
std::u16string AddExtension(std::u16string_view path, std::u16string_view extension);

// True when one of the path's components is exactly "..".
bool HasParentReference(std::u16string_view path);

// UTF-8 form for the operating system.
std::string ToNative(std::u16string_view path);

}  // namespace base
