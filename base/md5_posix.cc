/*
 * Computes the digest with a single OpenSSL call over the whole buffer.
 */
#include "base/md5.h"

#include <openssl/evp.h>

namespace base {

MD5Digest MD5Sum(const void* data, size_t size) {
  MD5Digest digest{};
  unsigned int len = 0;
  EVP_Digest(data, size, digest.data(), &len, EVP_md5(), nullptr);
  return digest;
}

}  // namespace base
