// The POSIX side of the signature fixtures: a registry store of the test's
// own, and trust anchors as a bundle named by SSL_CERT_FILE.
#include <stdlib.h>

#include <vector>

#include "signcheck/tests/signcheck_fixtures.h"
#include "tests/support/signing_fixtures.h"

namespace signcheck_test {

void Environment::ClearProductKey() {
  // A fresh store folder per environment: nothing to remove, and nothing of
  // the user's own store is touched.
  setenv("SETUPMENDER_REGISTRY_DIR", dir_.Join("registry").c_str(), 1);
  unsetenv("SSL_CERT_DIR");
}

void Environment::UseAnchors(bool test_root, bool development_root) {
  const testing_support::TestPki& pki = testing_support::TestPki::Get();
  std::vector<std::string> anchors = {pki.Certificate("self")};
  if (test_root) anchors.push_back(pki.Certificate("root"));
  if (development_root && DevelopmentRootPresent()) anchors.push_back(testing_support::DevelopmentRoot());
  const std::string bundle = dir_.Join("anchors.pem");
  testing_support::WriteTrustBundle(bundle, anchors);
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
}

}  // namespace signcheck_test
