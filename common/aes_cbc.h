// AES-256 in CBC mode over whole blocks (FIPS 197, SP 800-38A), without
// padding, and cryptographically random bytes: from OpenSSL on POSIX, from
// BCrypt on Windows. The two give the same bytes for the same key, IV and
// input.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAes256KeySize = 32;

// Enciphers (or deciphers) `count` bytes, a multiple of the block size, in one
// chain that starts from `iv`; `out` may be `in`. False when the platform's
// cipher fails.
bool Aes256Cbc(bool encrypt, const uint8_t key[kAes256KeySize], const uint8_t iv[kAesBlockSize],
               const uint8_t* in, size_t count, uint8_t* out);

// Fills `count` bytes from the platform's random generator; false when it fails.
bool RandomBytes(uint8_t* out, size_t count);

// Overwrites a secret in memory so that the compiler cannot drop the writes.
void WipeSecret(void* secret, size_t count);
