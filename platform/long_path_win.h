// Paths past MAX_PATH on Windows. Without long-path support (before Windows 10
// 1607, or with it switched off) the file functions refuse a plain path of
// MAX_PATH characters or more, and folder functions one of 248 or more; the
// extended-length form ("\\?\C:\...", "\\?\UNC\server\share\...") works at
// any length on every version. The working files the tool makes beside
// itself are longer than the names it is given (temporary names add their
// suffix), so every file call goes through this, and a tool folder in which
// the visible files work does not fail at a temporary one.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `path` as the file functions take it at any length: unchanged when it is
// shorter than 248 characters or already in a "\\?\" or "\\.\" form;
// otherwise its full path (GetFullPathNameW: "." and ".." resolved, "/" made
// "\", which the extended form would take literally) in the extended form.
// Unchanged too when the full path is neither a drive nor a UNC path.
std::wstring ExtendedLengthPath(std::wstring_view path);

}  // namespace platform
