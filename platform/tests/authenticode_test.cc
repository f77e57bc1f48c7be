#include "platform/authenticode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/pe_image.h"
#include "platform/text.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::OsslsigncodeAccepts;
using testing_support::ReadFile;
using testing_support::TestPki;
using testing_support::WriteFile;

// Signed fixtures shared by the tests of this file, made once.
struct Fixtures {
  testing_support::TempDir dir;
  std::string root_bundle, self_bundle, empty_bundle;

  Fixtures() {
    const TestPki& pki = TestPki::Get();
    root_bundle = dir.Join("root-bundle.pem");
    self_bundle = dir.Join("self-bundle.pem");
    empty_bundle = dir.Join("empty-bundle.pem");
    testing_support::WriteTrustBundle(root_bundle, {pki.Certificate("root")});
    testing_support::WriteTrustBundle(self_bundle, {pki.Certificate("root"), pki.Certificate("self")});
    testing_support::WriteTrustBundle(empty_bundle, {});

    WriteFile(Path("unsigned.exe"), testing_support::UnsignedPeFile(false));
    WriteFile(Path("unsigned64.exe"), testing_support::UnsignedPeFile(true));
    const std::string nsis_error = testing_support::BuildInstaller(
        dir.path(), "Unicode true\nOutFile \"${OUTFILE}\"\nSection\nSectionEnd\n", Path("installer.exe"));
    if (!nsis_error.empty()) throw std::runtime_error(nsis_error);

    Sign("unsigned.exe", "sha256.exe", "publisher", "sha256");
    Sign("unsigned.exe", "sha1.exe", "publisher", "sha1");
    Sign("unsigned64.exe", "plus.exe", "publisher", "sha256");
    Sign("installer.exe", "installer-signed.exe", "publisher", "sha256");
    Sign("unsigned.exe", "other.exe", "other", "sha256");
    Sign("unsigned.exe", "self.exe", "self", "sha256");
    Sign("unsigned.exe", "noeku.exe", "noeku", "sha256");
    // Primary by the other vendor, nested by the publisher with SHA-1.
    Sign("other.exe", "nested.exe", "publisher", "sha1", true);
    std::string tampered = ReadFile(Path("sha256.exe"));
    tampered[0x300] ^= 0x01;  // inside the code section
    WriteFile(Path("tampered.exe"), tampered);
    std::string checksum = ReadFile(Path("sha256.exe"));
    const auto image = platform::PeImage::Parse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(checksum.data()), checksum.size()));
    checksum[image->checksum_offset()] ^= 0x5a;
    WriteFile(Path("checksum.exe"), checksum);
  }

  std::string Path(const std::string& name) const { return dir.Join(name); }

  void Sign(const std::string& in, const std::string& out, const std::string& cert, const std::string& hash,
            bool nest = false) {
    const std::string error = TestPki::Get().Sign(Path(in), Path(out), cert, hash, nest);
    if (!error.empty()) throw std::runtime_error(error);
  }
};

const Fixtures& Get() {
  static const Fixtures fixtures;
  return fixtures;
}

platform::AuthenticodeVerdict Verify(const std::string& path, const std::string& bundle, uint32_t index) {
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  return platform::VerifyAuthenticodeFile(path, index);
}

std::string SubjectOf(const platform::ChainElement& element) {
  std::optional<std::u16string> name = platform::CertificateSimpleName(element.certificate);
  return name ? platform::Utf16ToUtf8(*name) : "(none)";
}

enum class Anchors { kRoot, kRootAndSelf, kNone };

struct VerdictCase {
  const char* file;
  Anchors anchors;
  uint32_t index;
  int32_t status;
  uint32_t secondary_count;
  // Subjects of the chain, the signing certificate first; empty when no
  // signer is reported.
  std::vector<std::string> chain;
  std::vector<uint32_t> chain_errors;
};

const std::string kPublisher = "CN, Beijing, TORVA Software Ltd, TORVA Software Ltd Code Signing";
const std::string kOther = "US, Other Vendor Inc, Other Vendor Code Signing";
const std::string kRoot = "CN, Setupmender, Setupmender Test Root";

void PrintTo(const VerdictCase& c, std::ostream* out) {
  *out << c.file << " signature " << c.index << " anchors " << static_cast<int>(c.anchors);
}

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, MatchesExpectedStatusChainAndOsslsigncode) {
  const VerdictCase& c = GetParam();
  const Fixtures& f = Get();
  const std::string bundle =
      c.anchors == Anchors::kRoot ? f.root_bundle : c.anchors == Anchors::kRootAndSelf ? f.self_bundle
                                                                                        : f.empty_bundle;
  const std::string path = f.Path(c.file);
  platform::AuthenticodeVerdict v = Verify(path, bundle, c.index);
  EXPECT_EQ(v.status, c.status) << std::hex << v.status;
  EXPECT_EQ(v.secondary_count, c.secondary_count);
  ASSERT_EQ(v.has_signer, !c.chain.empty());
  ASSERT_EQ(v.chain.size(), c.chain.size());
  for (size_t i = 0; i < c.chain.size(); ++i) {
    EXPECT_EQ(SubjectOf(v.chain[i]), c.chain[i]) << i;
    EXPECT_EQ(v.chain[i].error_status, c.chain_errors[i]) << i;
  }
  // The same file read from memory gives the same verdict.
  const std::string bytes = ReadFile(path);
  EXPECT_EQ(platform::VerifyAuthenticodeImage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                              c.index)
                .status,
            c.status);
  // osslsigncode checks every signature of a file at once; compare with the
  // primary verdict.
  if (c.index == 0) {
    EXPECT_EQ(OsslsigncodeAccepts(path, bundle), c.status == platform::kTrustOk);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, VerdictTest,
    ::testing::Values(
        VerdictCase{"unsigned.exe", Anchors::kRoot, 0, platform::kTrustNoSignature, 0, {}, {}},
        VerdictCase{"sha256.exe", Anchors::kRoot, 0, platform::kTrustOk, 0, {kPublisher, kRoot}, {0, 0}},
        VerdictCase{"sha1.exe", Anchors::kRoot, 0, platform::kTrustOk, 0, {kPublisher, kRoot}, {0, 0}},
        VerdictCase{"plus.exe", Anchors::kRoot, 0, platform::kTrustOk, 0, {kPublisher, kRoot}, {0, 0}},
        VerdictCase{"installer-signed.exe", Anchors::kRoot, 0, platform::kTrustOk, 0, {kPublisher, kRoot}, {0, 0}},
        VerdictCase{"other.exe", Anchors::kRoot, 0, platform::kTrustOk, 0, {kOther, kRoot}, {0, 0}},
        VerdictCase{"nested.exe", Anchors::kRoot, 0, platform::kTrustOk, 1, {kOther, kRoot}, {0, 0}},
        VerdictCase{"nested.exe", Anchors::kRoot, 1, platform::kTrustOk, 1, {kPublisher, kRoot}, {0, 0}},
        VerdictCase{"nested.exe", Anchors::kRoot, 2, platform::kTrustNoSignature, 1, {}, {}},
        VerdictCase{"sha256.exe", Anchors::kRoot, 1, platform::kTrustNoSignature, 0, {}, {}},
        VerdictCase{"tampered.exe", Anchors::kRoot, 0, platform::kTrustBadDigest, 0, {}, {}},
        // The checksum field is outside the digest.
        VerdictCase{"checksum.exe", Anchors::kRoot, 0, platform::kTrustOk, 0, {kPublisher, kRoot}, {0, 0}},
        VerdictCase{"sha256.exe", Anchors::kNone, 0, platform::kTrustCertUntrusted, 0, {kPublisher, kRoot},
                    {0, platform::kChainIsUntrustedRoot}},
        VerdictCase{"self.exe", Anchors::kRoot, 0, platform::kTrustCertUntrusted, 0,
                    {"CN, TORVA Software Ltd, TORVA Software Ltd Self Signed"}, {platform::kChainIsUntrustedRoot}},
        VerdictCase{"self.exe", Anchors::kRootAndSelf, 0, platform::kTrustOk, 0,
                    {"CN, TORVA Software Ltd, TORVA Software Ltd Self Signed"}, {0}},
        VerdictCase{"noeku.exe", Anchors::kRoot, 0, platform::kTrustCertWrongUsage, 0,
                    {"CN, TORVA Software Ltd, TORVA Software Ltd Web Server", kRoot},
                    {platform::kChainIsNotValidForUsage, 0}}));

TEST(AuthenticodeFileTest, AnchorsFromCertificateDirectory) {
  const Fixtures& f = Get();
  testing_support::TempDir anchors;
  testing_support::WriteFile(anchors.Join("root.pem"), ReadFile(TestPki::Get().Certificate("root")));
  ASSERT_EQ(testing_support::RunProgram({"openssl", "rehash", anchors.path()}).exit_code, 0);
  setenv("SSL_CERT_FILE", f.empty_bundle.c_str(), 1);
  setenv("SSL_CERT_DIR", anchors.path().c_str(), 1);
  EXPECT_EQ(platform::VerifyAuthenticodeFile(f.Path("sha256.exe"), 0).status, platform::kTrustOk);
  setenv("SSL_CERT_DIR", f.dir.path().c_str(), 1);  // no hashed anchors there
  EXPECT_EQ(platform::VerifyAuthenticodeFile(f.Path("sha256.exe"), 0).status, platform::kTrustCertUntrusted);
  unsetenv("SSL_CERT_DIR");
}

TEST(AuthenticodeFileTest, MissingFileAndFolderAreUnreadable) {
  const Fixtures& f = Get();
  EXPECT_EQ(platform::VerifyAuthenticodeFile(f.Path("missing.exe"), 0).status, platform::kTrustFileUnreadable);
  EXPECT_EQ(platform::VerifyAuthenticodeFile(f.dir.path(), 0).status, platform::kTrustFileUnreadable);
}

TEST(AuthenticodeFileTest, EmptyAndNonPeFilesAreNotImages) {
  EXPECT_EQ(platform::VerifyAuthenticodeImage(nullptr, 0, 0).status, platform::kTrustSubjectFormUnknown);
  const std::string text = "MZ but not much else";
  EXPECT_EQ(platform::VerifyAuthenticodeImage(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0).status,
            platform::kTrustSubjectFormUnknown);
}

// Damaged certificate tables of a correctly signed file: each gives a failure
// status (under the sanitizers: without reading outside the buffer).
struct Damage {
  const char* name;
  void (*apply)(std::string& file, size_t entry, uint32_t address, uint32_t size);
};

void Put32(std::string& file, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) file[at + i] = char((value >> (8 * i)) & 0xff);
}

const Damage kDamages[] = {
    {"address past the end", [](std::string& f, size_t e, uint32_t, uint32_t) { Put32(f, e, uint32_t(f.size() + 16)); }},
    {"address wraps", [](std::string& f, size_t e, uint32_t, uint32_t) { Put32(f, e, 0xFFFFFFF0u); }},
    {"huge size", [](std::string& f, size_t e, uint32_t, uint32_t) { Put32(f, e + 4, 0xFFFFFFF0u); }},
    {"size below a header", [](std::string& f, size_t e, uint32_t, uint32_t) { Put32(f, e + 4, 4); }},
    {"address inside the headers", [](std::string& f, size_t e, uint32_t, uint32_t) { Put32(f, e, 0x40); }},
    {"entry length huge", [](std::string& f, size_t, uint32_t a, uint32_t) { Put32(f, a, 0xFFFFFFFFu); }},
    {"entry length below its header", [](std::string& f, size_t, uint32_t a, uint32_t) { Put32(f, a, 3); }},
    {"entry cuts the DER short", [](std::string& f, size_t, uint32_t a, uint32_t s) { Put32(f, a, s / 2); }},
    {"certificate type X.509", [](std::string& f, size_t, uint32_t a, uint32_t) { f[a + 6] = 1; }},
    {"zeroed DER",
     [](std::string& f, size_t, uint32_t a, uint32_t s) { std::memset(&f[a + 8], 0, s - 8); }},
    {"random DER",
     [](std::string& f, size_t, uint32_t a, uint32_t s) {
       f.replace(a + 8, s - 8, testing_support::RandomBytes(s - 8, 99));
     }},
    {"bit flips through the DER",
     [](std::string& f, size_t, uint32_t a, uint32_t s) {
       for (uint32_t i = a + 8; i < a + s; i += 97) f[i] = char(f[i] ^ 0x10);
     }},
    {"file truncated inside the table", [](std::string& f, size_t, uint32_t, uint32_t) { f.resize(f.size() - 100); }},
    {"bytes after the table", [](std::string& f, size_t, uint32_t, uint32_t) { f += std::string(16, '\0'); }},
};

TEST(AuthenticodeDamageTest, DamagedCertificateTablesFail) {
  const std::string signed_file = ReadFile(Get().Path("sha256.exe"));
  const auto image = platform::PeImage::Parse(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(signed_file.data()), signed_file.size()));
  ASSERT_TRUE(image);
  const size_t entry = *image->certificate_entry_offset();
  const platform::PeDataDirectory table = *image->certificate_table();
  ASSERT_EQ(uint64_t(table.address) + table.size, signed_file.size());
  setenv("SSL_CERT_FILE", Get().root_bundle.c_str(), 1);

  for (const Damage& damage : kDamages) {
    std::string file = signed_file;
    damage.apply(file, entry, table.address, table.size);
    // A private copy of exactly the file's size, so a read past the end is
    // caught by the sanitizers.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[file.size()]);
    std::memcpy(exact.get(), file.data(), file.size());
    for (uint32_t index : {0u, 1u}) {
      platform::AuthenticodeVerdict v = platform::VerifyAuthenticodeImage(exact.get(), file.size(), index);
      EXPECT_NE(v.status, platform::kTrustOk) << damage.name << " index " << index;
    }
  }
}

// Certificates made in memory to test the subject rendering.
std::vector<uint8_t> CertificateWithSubject(const std::vector<std::pair<std::string, std::string>>& entries,
                                            const std::vector<bool>& joins_previous) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (size_t i = 0; i < entries.size(); ++i) {
    X509_NAME_add_entry_by_txt(name, entries[i].first.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(entries[i].second.c_str()), -1, -1,
                               joins_previous[i] ? -1 : 0);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

struct NameCase {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<bool> joins_previous;
  std::string rendered;
};

TEST(CertificateSimpleNameTest, RendersValuesInEncodedOrder) {
  const NameCase cases[] = {
      {{{"C", "CN"}, {"O", "TORVA Software Ltd"}, {"CN", "Code"}}, {false, false, false}, "CN, TORVA Software Ltd, Code"},
      {{{"O", "Torva, Inc."}}, {false}, "\"Torva, Inc.\""},
      {{{"CN", "say \"hi\""}}, {false}, "\"say \"\"hi\"\"\""},
      {{{"CN", " padded"}}, {false}, "\" padded\""},
      {{{"CN", "a=b"}, {"OU", "x;y"}}, {false, false}, "\"a=b\", \"x;y\""},
      {{{"OU", "one"}, {"OU", "two"}, {"CN", "three"}}, {false, true, false}, "one + two, three"},
      {{{"O", "拓瓦软件"}}, {false}, "拓瓦软件"},
  };
  for (const NameCase& c : cases) {
    std::optional<std::u16string> name = platform::CertificateSimpleName(CertificateWithSubject(c.entries, c.joins_previous));
    ASSERT_TRUE(name) << c.rendered;
    EXPECT_EQ(*name, platform::Utf8ToUtf16(c.rendered));
  }
}

TEST(CertificateSimpleNameTest, UndecodableCertificatesGiveNothing) {
  EXPECT_FALSE(platform::CertificateSimpleName({}));
  EXPECT_FALSE(platform::CertificateSimpleName({0x30, 0x82, 0xff, 0xff, 0x01}));
  std::vector<uint8_t> cert = CertificateWithSubject({{"CN", "x"}}, {false});
  cert.resize(cert.size() / 2);
  EXPECT_FALSE(platform::CertificateSimpleName(cert));
}

}  // namespace
