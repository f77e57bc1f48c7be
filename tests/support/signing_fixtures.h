// Authenticode fixtures: a code-signing PKI made with make_test_pki.sh once for
// all test processes of a build, files signed with osslsigncode, and trust bundles for
// SSL_CERT_FILE.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

class TestPki {
 public:
  // The PKI, made on first use beside the test programs and reused by later
  // processes. Certificates: "root", "publisher" (organisation "TORVA Software
  // Ltd", issued by root), "other" (another vendor, issued by root), "noeku"
  // (TORVA, server authentication only, issued by root), "anyeku" (TORVA,
  // anyExtendedKeyUsage only, issued by root), "self" (TORVA, self-signed),
  // and the others make_test_pki.sh lists.
  static const TestPki& Get();

  const std::string& dir() const { return dir_; }
  std::string Certificate(const std::string& name) const { return PathJoin(dir_, name + ".pem"); }

  // Signs `in` into `out` with certificate `name` and digest `hash` ("sha1",
  // "sha256"); with `nest` the signature is added to the existing ones of
  // `in` as a nested signature. Returns osslsigncode's complaint on failure,
  // empty on success.
  std::string Sign(const std::string& in, const std::string& out, const std::string& name,
                   const std::string& hash = "sha256", bool nest = false) const;

 private:
  explicit TestPki(std::string dir);
  std::string dir_;
};

// The development root the build writes into the tool folder; it signs the
// signature self-test's reference file, so every trust bundle that must let
// the self-test pass includes it.
std::string DevelopmentRoot();

// Writes the concatenation of the PEM files `pems` to `out` (a trust bundle
// for SSL_CERT_FILE); an empty list writes an empty bundle. The Windows build
// takes its trust anchors from the system's root store instead.
void WriteTrustBundle(const std::string& out, const std::vector<std::string>& pems);

// An unsigned PE file with one code section and a version resource, made with
// BuildPe: PE32 for the i386 machine, or PE32+ for AMD64.
std::string UnsignedPeFile(bool pe32_plus);

// Whether `osslsigncode verify` accepts the file with `ca_file` as its only
// trust anchors.
bool OsslsigncodeAccepts(const std::string& path, const std::string& ca_file);

}  // namespace testing_support
