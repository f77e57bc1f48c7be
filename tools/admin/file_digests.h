// Digest texts of whole files as the release side hands them on: MD5 in the
// form the install action's --oldhash/--newhash take, SHA-256 for patch files
// and for recognising inputs seen before.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace admin {

// 32 lower-case hexadecimal digits; nothing when the file cannot be read.
std::optional<std::string> Md5HexOfFile(const std::filesystem::path& path);

// 64 lower-case hexadecimal digits; nothing when the file cannot be read.
std::optional<std::string> Sha256HexOfFile(const std::filesystem::path& path);

}  // namespace admin
