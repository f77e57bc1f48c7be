// Fixtures of the signature tests: files signed by the test PKI, a private
// registry store for the product key, and the trust anchors.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/test_support.h"

namespace signcheck_test {

// Signed and unsigned PE files made once per process in a temporary folder.
struct SignedFiles {
  testing_support::TempDir dir;
  std::string unsigned_file;   // no certificate table
  std::string torva;           // "TORVA Software Ltd" publisher, SHA-256
  std::string torva_sha1;      // the same with SHA-1
  std::string other;           // another vendor's publisher
  std::string self_signed;     // TORVA self-signed, trusted as its own anchor
  std::string noeku;           // TORVA, not valid for code signing
  std::string tampered;        // torva with a byte of code changed
  std::string nested;          // other primary, TORVA nested (SHA-1)
  std::string nested_both_bad; // other primary, other nested
  std::string trust_bundle;    // test root, the self-signed publisher and the
                               // development root of the tool folder if any

  SignedFiles();
  static const SignedFiles& Get();
};

// Points SETUPMENDER_REGISTRY_DIR at a fresh folder and SSL_CERT_FILE at the
// trust bundle for the life of the object.
class Environment {
 public:
  Environment();
  ~Environment();

  // Sets "NoCheckSignature" under the product key as REG_DWORD or as REG_SZ.
  void SetNoCheckSignatureDword(uint32_t value);
  void SetNoCheckSignatureText(const std::u16string& text);
  // Sets the product key's folder and version, so that the versioned product
  // folder is `folder`/`version`.
  void SetProductFolder(const std::string& folder, const std::u16string& version);

  const testing_support::TempDir& dir() const { return dir_; }

 private:
  testing_support::TempDir dir_;
};

}  // namespace signcheck_test
