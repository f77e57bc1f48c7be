/*
 * Renders a digest as text, and hashes a string by passing MD5Sum's result through that same
 * rendering.
 */
#include "base/md5.h"

namespace base {

std::string MD5DigestToBase16(const MD5Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : digest) {
    // 0x3A gives '3', then 'a'.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string MD5String(std::string_view data) {
  return MD5DigestToBase16(MD5Sum(data.data(), data.size()));
}

}  // namespace base
