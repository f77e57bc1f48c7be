#include "tests/support/trust_anchors.h"

#include <algorithm>
#include <stdexcept>

#include "signcheck/tests/trusted_root_win.h"
#include "tests/support/signing_fixtures.h"

namespace testing_support {

namespace {

// The roots the tests trust or take away; others of the store stay as they are.
std::vector<std::string> KnownRoots() {
  return {testing_support::TestPki::Get().Certificate("root"), testing_support::DevelopmentRoot()};
}

void Trust(const std::string& pem, bool trusted) {
  const std::string der = signcheck_test::CertificateDer(testing_support::ReadFile(pem));
  std::string error;
  if (!(trusted ? signcheck_test::TrustRoot(der, &error) : signcheck_test::DistrustRoot(der, &error))) {
    throw std::runtime_error(pem + ": " + error);
  }
}

}  // namespace

TrustAnchors::TrustAnchors(const testing_support::TempDir&) { Set({}); }

TrustAnchors::~TrustAnchors() {
  for (const std::string& pem : KnownRoots()) {
    if (testing_support::FileExists(pem)) {
      try {
        Trust(pem, false);
      } catch (const std::exception&) {
        // The next test sets the store up again.
      }
    }
  }
}

void TrustAnchors::Set(const std::vector<std::string>& pems) {
  for (const std::string& pem : KnownRoots()) {
    if (testing_support::FileExists(pem)) Trust(pem, std::find(pems.begin(), pems.end(), pem) != pems.end());
  }
}

std::vector<std::string> TrustAnchors::Environment() const { return {}; }

}  // namespace testing_support
