#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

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
  BCRYPT_ALG_HANDLE alg = nullptr;
  Check(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  Digest d{};
  for (auto part : parts) {
    // BCryptHashData takes at most 4 GiB - 1 per call.
    for (size_t done = 0; BCRYPT_SUCCESS(status) && done < part.size();) {
      ULONG n = static_cast<ULONG>(std::min<size_t>(part.size() - done, ULONG_MAX));
      status = BCryptHashData(hash, const_cast<PUCHAR>(part.data() + done), n, 0);
      done += n;
    }
  }
  if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, d.data(), static_cast<ULONG>(d.size()), 0);
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  Check(status);
  return d;
}

}  // namespace differ
