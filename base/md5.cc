#include "base/md5.h"

#include <openssl/evp.h>

namespace base {

MD5Digest MD5Sum(const void* data, size_t size) {
  MD5Digest digest{};
  unsigned int len = 0;
  EVP_Digest(data, size, digest.data(), &len, EVP_md5(), nullptr);
  return digest;
}

std::string MD5DigestToBase16(const MD5Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string MD5String(std::string_view data) {
  return MD5DigestToBase16(MD5Sum(data.data(), data.size()));
}

}  // namespace base
