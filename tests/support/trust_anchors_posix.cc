/*
 * Keeps trust in one bundle file inside the caller's folder, rewritten by each Set and named to
 * programs through their environment, so the destructor has nothing to undo.
 */
#include "tests/support/trust_anchors.h"

#include "tests/support/signing_fixtures.h"

namespace testing_support {

TrustAnchors::TrustAnchors(const testing_support::TempDir& dir) : bundle_(dir.Join("trust.pem")) {
  testing_support::WriteTrustBundle(bundle_, {});
}

TrustAnchors::~TrustAnchors() = default;

void TrustAnchors::Set(const std::vector<std::string>& pems) { testing_support::WriteTrustBundle(bundle_, pems); }

std::vector<std::string> TrustAnchors::Environment() const { return {"SSL_CERT_FILE=" + bundle_, "SSL_CERT_DIR="}; }

}  // namespace testing_support
