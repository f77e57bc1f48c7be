/*
 * Makes one set of signed and unsigned PE files per process for the tests to share, and puts the
 * registry values and trust anchors of each test in place and away again. The files build on one
 * another, so the order of signing matters: plain signatures start from the unsigned file, nested
 * ones from an already signed file, and the tampered file is a changed copy of a signed one.
 * Environment clears the product key and trusts the anchors at both ends of its life.
 */
#include "signcheck/tests/signcheck_fixtures.h"

#include <stdexcept>

#include "common/product_key.h"
#include "platform/registry_store.h"
#include "platform/text.h"
#include "tests/support/signing_fixtures.h"

namespace signcheck_test {
namespace {

using testing_support::TestPki;

void Sign(const std::string& in, const std::string& out, const std::string& cert, const std::string& hash,
          bool nest = false) {
  const std::string error = TestPki::Get().Sign(in, out, cert, hash, nest);
  if (!error.empty()) throw std::runtime_error(error);
}

// Registry text as raw bytes, low byte first, ending in a two-byte terminator: u"1" becomes 31 00
// 00 00.
std::string Utf16Le(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out += char(c & 0xff);
    out += char(c >> 8);
  }
  out.append(2, '\0');
  return out;
}

void SetProductValue(const std::u16string& name, uint32_t type, const std::string& data) {
  namespace reg = platform::registry;
  reg::CreateKey(platform::RegistryHive::kLocalMachine, kProductKey);
  reg::SetValue(platform::RegistryHive::kLocalMachine, kProductKey, name, type, data);
}

}  // namespace

SignedFiles::SignedFiles() {
  unsigned_file = dir.Join("unsigned.exe");
  torva = dir.Join("torva.exe");
  torva_sha1 = dir.Join("torva-sha1.exe");
  other = dir.Join("other.exe");
  self_signed = dir.Join("self.exe");
  noeku = dir.Join("noeku.exe");
  tampered = dir.Join("tampered.exe");
  nested = dir.Join("nested.exe");
  nested_both_bad = dir.Join("nested-other.exe");

  testing_support::WriteFile(unsigned_file, testing_support::UnsignedPeFile(false));
  Sign(unsigned_file, torva, "publisher", "sha256");
  Sign(unsigned_file, torva_sha1, "publisher", "sha1");
  Sign(unsigned_file, other, "other", "sha256");
  Sign(unsigned_file, self_signed, "self", "sha256");
  Sign(unsigned_file, noeku, "noeku", "sha256");
  Sign(other, nested, "publisher", "sha1", true);
  Sign(other, nested_both_bad, "other", "sha1", true);
  std::string bytes = testing_support::ReadFile(torva);
  // Flipping one bit keeps the file's length and its signature, so only the digest no longer
  // matches.
  bytes[0x300] ^= 0x01;  // inside the code section
  testing_support::WriteFile(tampered, bytes);
}

const SignedFiles& SignedFiles::Get() {
  // Built at the first call; if signing throws, the next call tries again.
  static const SignedFiles files;
  return files;
}

bool DevelopmentRootPresent() { return testing_support::FileExists(testing_support::DevelopmentRoot()); }

Environment::Environment() {
  ClearProductKey();
  UseAnchors(true, true);
}

Environment::~Environment() {
  RestoreAnchors();
  ClearProductKey();
}

void Environment::SetNoCheckSignatureDword(uint32_t value) {
  std::string data(4, '\0');
  // Lowest byte first, so 1 is stored as 01 00 00 00.
  for (int i = 0; i < 4; ++i) data[i] = char((value >> (8 * i)) & 0xff);
  SetProductValue(u"NoCheckSignature", platform::kRegDword, data);
}

void Environment::SetNoCheckSignatureText(const std::u16string& text) {
  SetProductValue(u"NoCheckSignature", platform::kRegSz, Utf16Le(text));
}

void Environment::SetProductFolder(const std::string& folder, const std::u16string& version) {
  SetProductValue(u"", platform::kRegSz, Utf16Le(platform::Utf8ToUtf16(folder)));
  SetProductValue(u"Version", platform::kRegSz, Utf16Le(version));
}

// Anchors not named are trusted again, so a second call with the other anchor undoes the first.
void Environment::Untrust(Anchor anchor) { UseAnchors(anchor != Anchor::kTestRoot, anchor != Anchor::kDevelopmentRoot); }

void Environment::RestoreAnchors() { UseAnchors(true, true); }

}  // namespace signcheck_test
