// The trust anchors the built programs' signature checks see, for tests that
// run them: a bundle named by SSL_CERT_FILE on POSIX, the machine's root store
// on Windows (there a test program using this takes RESOURCE_LOCK
// wine_registry, as the store lives in the prefix's one registry).
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

class TrustAnchors {
 public:
  // Nothing of the test PKI's root and the development root is trusted yet.
  explicit TrustAnchors(const testing_support::TempDir& dir);
  // Windows: takes both roots out of the machine's root store again.
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  // Of the test root and the development root, exactly the PEM files `pems`
  // are trusted.
  void Set(const std::vector<std::string>& pems);
  // Environment entries for the program run, "NAME=VALUE".
  std::vector<std::string> Environment() const;

 private:
  std::string bundle_;  // POSIX: the file SSL_CERT_FILE names
};

}  // namespace testing_support
