#include "base/md5.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "platform/bcrypt_functions.h"

namespace base {

// Every supported Windows has MD5 in BCrypt; were it missing, the digest
// stays all zeros.
MD5Digest MD5Sum(const void* data, size_t size) {
  MD5Digest digest{};
  const platform::BcryptFunctions& bcrypt = platform::Bcrypt();
  if (!bcrypt.loaded) return digest;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(bcrypt.OpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
    return digest;
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCRYPT_SUCCESS(bcrypt.CreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    // BCryptHashData takes a 32-bit length; larger inputs go in pieces.
    const auto* bytes = static_cast<const unsigned char*>(data);
    bool ok = true;
    while (ok && size > 0) {
      const ULONG piece = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
      ok = BCRYPT_SUCCESS(bcrypt.HashData(hash, const_cast<PUCHAR>(bytes), piece, 0));
      bytes += piece;
      size -= piece;
    }
    if (ok) bcrypt.FinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    bcrypt.DestroyHash(hash);
  }
  bcrypt.CloseAlgorithmProvider(algorithm, 0);
  return digest;
}

}  // namespace base
