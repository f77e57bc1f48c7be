// SHA-256 for the patch file's digests: OpenSSL's on Linux (sha256_posix.cc),
// Windows' BCrypt on Windows (sha256_win.cc). Both give the same digests, so a
// patch made on one build applies on the other.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace differ {

using Digest = std::array<uint8_t, 32>;

// The digest of the parts laid end to end. Throws std::runtime_error when the
// system's digest service fails.
Digest Sha256Of(std::initializer_list<std::span<const uint8_t>> parts);

inline Digest Sha256(std::span<const uint8_t> data) { return Sha256Of({data}); }

}  // namespace differ
