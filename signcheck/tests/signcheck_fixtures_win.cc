// The Windows side of the signature fixtures: the product key in the
// system's registry (the tests hold the registry lock of the test run), and
// trust anchors in the machine's root store.
#include <stdexcept>

#include "common/product_key.h"
#include "platform/registry_store.h"
#include "signcheck/tests/signcheck_fixtures.h"
#include "signcheck/tests/trusted_root_win.h"
#include "tests/support/host_bridge.h"
#include "tests/support/signing_fixtures.h"

namespace signcheck_test {
namespace {

void SetTrusted(const std::string& pem_file, bool trusted) {
  const std::string der = CertificateDer(testing_support::ReadFile(pem_file));
  std::string error;
  if (der.empty()) throw std::runtime_error(pem_file + ": no certificate");
  if (!(trusted ? TrustRoot(der, &error) : DistrustRoot(der, &error))) throw std::runtime_error(pem_file + ": " + error);
}

}  // namespace

void Environment::ClearProductKey() {
  platform::registry::DeleteTree(platform::RegistryHive::kLocalMachine, kProductKey);
}

void Environment::UseAnchors(bool test_root, bool development_root) {
  const testing_support::TestPki& pki = testing_support::TestPki::Get();
  SetTrusted(pki.Certificate("self"), true);
  SetTrusted(pki.Certificate("root"), test_root);
  if (DevelopmentRootPresent()) SetTrusted(testing_support::DevelopmentRoot(), development_root);
}

}  // namespace signcheck_test
