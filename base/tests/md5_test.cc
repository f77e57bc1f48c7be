/*
 * Checks MD5 against known digests by both routes: MD5String, and MD5Sum with MD5DigestToBase16.
 */
#include "base/md5.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace base {
namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(MD5Test, Rfc1321Suite) {
  struct Case {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The inputs of 62 and 80 bytes need a second 64-byte block, since padding and length add at
  // least 9 bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(MD5String(c.data), c.digest) << c.data;
    EXPECT_EQ(MD5DigestToBase16(MD5Sum(c.data.data(), c.data.size())), c.digest) << c.data;
  }
}

TEST(MD5Test, BytesOfEveryValue) {
  std::string all;
  // Includes zero and the values above 127, so stopping at a NUL would change the digest.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(MD5String(all), "e2c865db4162bed963bfaa9ef6ac18f0");
  const MD5Digest digest = MD5Sum(all.data(), all.size());
  // The digest's bytes are in the order of the hex text: e2 first, f0 last.
  EXPECT_EQ(digest[0], 0xe2);
  EXPECT_EQ(digest[15], 0xf0);
}

}  // namespace
}  // namespace base
