// Fixtures of the signature tests: files signed by the test PKI, the product
// key's values the checks read, and the trust anchors the verification uses
// (a bundle named by SSL_CERT_FILE on POSIX, the machine's root store on
// Windows).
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

  SignedFiles();
  static const SignedFiles& Get();
};

// Whether the build signed its self-test reference file under the development
// root of the tool folder (a release build's own reference file is signed by
// the product's certificate instead, which the tests cannot make trusted).
bool DevelopmentRootPresent();

// The anchors a test can take away.
enum class Anchor { kTestRoot, kDevelopmentRoot };

// For the life of the object: the test root, the self-signed publisher and
// the development root (when present) are trusted, and the product key holds
// nothing but what the test sets. On POSIX the registry is a fresh store;
// on Windows the product key's values are removed at both ends.
class Environment {
 public:
  Environment();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Sets "NoCheckSignature" under the product key as REG_DWORD or as REG_SZ.
  void SetNoCheckSignatureDword(uint32_t value);
  void SetNoCheckSignatureText(const std::u16string& text);
  // Sets the product key's folder and version, so that the versioned product
  // folder is `folder`/`version`.
  void SetProductFolder(const std::string& folder, const std::u16string& version);

  // Makes `anchor` untrusted until RestoreAnchors or the object's end.
  void Untrust(Anchor anchor);
  void RestoreAnchors();

  const testing_support::TempDir& dir() const { return dir_; }

 private:
  void ClearProductKey();
  void UseAnchors(bool test_root, bool development_root);

  testing_support::TempDir dir_;
};

}  // namespace signcheck_test
