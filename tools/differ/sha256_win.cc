/*
 * Feeds the parts in order to one BCrypt hash object, calling the system through what
 * platform::Bcrypt() returns. A failure while hashing skips the remaining steps but still passes
 * through the cleanup before it is thrown.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "platform/bcrypt_functions.h"
#include "tools/differ/sha256.h"

namespace differ {
namespace {

void Check(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) throw std::runtime_error("SHA-256 is not available");
}

}  // namespace

Digest Sha256Of(std::initializer_list<std::span<const uint8_t>> parts) {
  // BCRYPT_SHA256_ALG_HANDLE needs Windows 10; opening the provider works on
  // every version the tool supports.
  const platform::BcryptFunctions& bcrypt = platform::Bcrypt();
  if (!bcrypt.loaded) throw std::runtime_error("SHA-256 is not available");
  BCRYPT_ALG_HANDLE alg = nullptr;
  Check(bcrypt.OpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
  BCRYPT_HASH_HANDLE hash = nullptr;
  // From here the status is carried along, not checked at once, because a throw before the handles
  // are closed would leak them.
  NTSTATUS status = bcrypt.CreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  Digest d{};
  for (auto part : parts) {
    // BCryptHashData takes at most 4 GiB - 1 per call.
    for (size_t done = 0; BCRYPT_SUCCESS(status) && done < part.size();) {
      // A part of 5 GiB takes two rounds: 4 GiB - 1 bytes, then 1 GiB + 1.
      ULONG n = static_cast<ULONG>(std::min<size_t>(part.size() - done, ULONG_MAX));
      status = bcrypt.HashData(hash, const_cast<PUCHAR>(part.data() + done), n, 0);
      done += n;
    }
  }
  if (BCRYPT_SUCCESS(status)) status = bcrypt.FinishHash(hash, d.data(), static_cast<ULONG>(d.size()), 0);
  if (hash) bcrypt.DestroyHash(hash);
  bcrypt.CloseAlgorithmProvider(alg, 0);
  Check(status);
  return d;
}

}  // namespace differ
