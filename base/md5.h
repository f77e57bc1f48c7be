// The kit's MD5 (BCrypt on Windows, OpenSSL on POSIX), for digests of
// in-memory data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

using MD5Digest = std::array<uint8_t, 16>;

MD5Digest MD5Sum(const void* data, size_t size);
// 32 lower-case hexadecimal digits, high nibble first.
std::string MD5DigestToBase16(const MD5Digest& digest);
std::string MD5String(std::string_view data);

}  // namespace base
