/*
 * Feeds the parts in order to one OpenSSL digest context, so how the bytes are split does not
 * affect the digest.
 */
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "tools/differ/sha256.h"

namespace differ {

Digest Sha256Of(std::initializer_list<std::span<const uint8_t>> parts) {
  Digest d{};
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // After a failed step `ok` stays false and the remaining calls are skipped.
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  ok = ok && EVP_DigestFinal_ex(ctx.get(), d.data(), &len) && len == d.size();
  if (!ok) throw std::runtime_error("SHA-256 is not available");
  return d;
}

}  // namespace differ
