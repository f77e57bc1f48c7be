/*
 * Ciphers whole blocks, draws random bytes and wipes secrets through OpenSSL. No state outlives a
 * call: each Aes256Cbc makes its own cipher context and frees it on every return.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "common/aes_cbc.h"

namespace {

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool Aes256Cbc(bool encrypt, const uint8_t key[kAes256KeySize], const uint8_t iv[kAesBlockSize],
               const uint8_t* in, size_t count, uint8_t* out) {
  // OpenSSL takes int lengths, so larger counts are refused, not truncated.
  if (count % kAesBlockSize != 0 || count > size_t(INT_MAX)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // With padding off, whole blocks leave nothing buffered, so no final call is needed and n must
  // equal count.
  return ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), out, &n, in, int(count)) == 1 && size_t(n) == count;
}

bool RandomBytes(uint8_t* out, size_t count) { return count <= size_t(INT_MAX) && RAND_bytes(out, int(count)) == 1; }

void WipeSecret(void* secret, size_t count) { OPENSSL_cleanse(secret, count); }
