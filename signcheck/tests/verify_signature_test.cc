/*
 * Pins the codes the verification returns for signed fixture files, missing paths, the registry
 * switch, Windows versions and trust functions that throw. As the expectations have it, 0 is
 * accepted, 1 is no such file, 5 is a signature the trust check refuses, and 9 is one it accepts
 * whose publisher chain is then refused. Tests that verify files build an Environment first and
 * change trust or registry values through it before calling the verification.
 */
#include "signcheck/verify_signature.h"

#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <string>

#include "platform/text.h"
#include "signcheck/tests/signcheck_fixtures.h"
#include "signcheck/trust_api.h"
#include "tests/support/test_support.h"

namespace {

using signcheck_test::Anchor;
using signcheck_test::Environment;
using signcheck_test::SignedFiles;
using testing_support::UnderWine;

std::u16string U16(const std::string& path) { return platform::Utf8ToUtf16(path); }

// Gives a new table per call, so a fault on one path cannot leave the next path with a table that
// answers 0 without calling anything.
t_trustApi LoadedApi() {
  t_trustApi api;
  api.Load();
  return api;
}

// Two codes are kept because the paths may disagree: for other_primary_torva_nested the
// multi-signature path finds the good secondary signature and gives 0, while the other path stops
// at the primary one and gives 9.
struct FileCase {
  const char* name;
  // A pointer to member, so the static table holds no path; the test looks it up in
  // SignedFiles::Get() when it runs.
  std::string SignedFiles::*file;
  int each_signature;  // VerifyEachSignature and VerifyFileSignature
  int cert_action;     // VerifyWithCertAction
  // Where Wine's WinVerifyTrust answers otherwise than Windows: why.
  const char* wine_gap = nullptr;
};

const FileCase kFileCases[] = {
    {"torva_sha256", &SignedFiles::torva, 0, 0},
    {"torva_sha1", &SignedFiles::torva_sha1, 0, 0},
    {"unsigned", &SignedFiles::unsigned_file, 5, 5},
    {"tampered_after_signing", &SignedFiles::tampered, 5, 5},
    {"publisher_without_the_word", &SignedFiles::other, 9, 9},
    {"trusted_self_signed_publisher_chain_of_one", &SignedFiles::self_signed, 9, 9},
    {"not_valid_for_code_signing", &SignedFiles::noeku, 5, 5,
     "Wine's WinVerifyTrust does not check the signer's extended key usage"},
    // The secondary signature passes where the primary one does not.
    {"other_primary_torva_nested", &SignedFiles::nested, 0, 9,
     "Wine's WinVerifyTrust ignores the signature index and verifies the primary signature each time"},
    {"other_primary_other_nested", &SignedFiles::nested_both_bad, 9, 9},
};

// Cases print as their names.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class SignedFileTest : public ::testing::TestWithParam<FileCase> {};

// VerifyFileSignature picks its path itself and is held to the each_signature column, so the test
// expects the multi-signature path on the machine it runs on. The nested row would show the other
// choice as 9 instead of 0.
TEST_P(SignedFileTest, GivesItsCodeOnBothPaths) {
  const FileCase& c = GetParam();
  // Comes before the Environment, so a skipped case sets nothing up.
  if (c.wine_gap && UnderWine()) GTEST_SKIP() << c.wine_gap;
  Environment env;
  const std::u16string path = U16(SignedFiles::Get().*c.file);
  EXPECT_EQ(VerifyFileSignature(path.c_str()), c.each_signature);
  EXPECT_EQ(VerifyEachSignature(path.c_str(), LoadedApi()), c.each_signature);
  EXPECT_EQ(VerifyWithCertAction(path.c_str(), LoadedApi()), c.cert_action);
}

// The names become part of the test names, where googletest takes only letters, digits and
// underscores, each name once.
INSTANTIATE_TEST_SUITE_P(Files, SignedFileTest, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(VerifyFileSignatureTest, UntrustedRootIsRejected) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine's WinVerifyTrust accepts a chain to a root nobody trusts (the chain test then "
                    "refuses it with 9, not 5)";
  }
  Environment env;
  // The same file gives 0 in the table above, so the missing anchor alone accounts for the 5.
  env.Untrust(Anchor::kTestRoot);
  EXPECT_EQ(VerifyFileSignature(U16(SignedFiles::Get().torva).c_str()), 5);
}

TEST(VerifyFileSignatureTest, MissingFileAndFolderGiveOne) {
  Environment env;
  EXPECT_EQ(VerifyFileSignature(U16(env.dir().Join("missing.exe")).c_str()), 1);
  EXPECT_EQ(VerifyFileSignature(U16(env.dir().path()).c_str()), 1);
  EXPECT_EQ(VerifyFileSignature(u""), 1);
}

// The three files normally give 1, 5 and 9. With the switch on even the missing file gives 0, so
// the switch has to be looked at before the file is. Only a number counts: the text "1" leaves the
// checks on.
TEST(VerifyFileSignatureTest, NoCheckSignatureSwitch) {
  const SignedFiles& files = SignedFiles::Get();
  struct Case {
    const char* name;
    void (*set)(Environment&);
    bool check_on;
  } cases[] = {
      {"REG_DWORD 1", [](Environment& e) { e.SetNoCheckSignatureDword(1); }, false},
      {"REG_DWORD 0", [](Environment& e) { e.SetNoCheckSignatureDword(0); }, true},
      {"REG_SZ 1", [](Environment& e) { e.SetNoCheckSignatureText(u"1"); }, true},
      {"no value", [](Environment&) {}, true},
  };
  for (const Case& c : cases) {
    // One Environment per case, so that no case relies on a value set by the one before.
    Environment env;
    c.set(env);
    const std::u16string missing = U16(env.dir().Join("missing.exe"));
    EXPECT_EQ(VerifyFileSignature(missing.c_str()), c.check_on ? 1 : 0) << c.name;
    EXPECT_EQ(VerifyFileSignature(U16(files.unsigned_file).c_str()), c.check_on ? 5 : 0) << c.name;
    EXPECT_EQ(VerifyFileSignature(U16(files.other).c_str()), c.check_on ? 9 : 0) << c.name;
  }
}

// File version 6.3 or higher is enough by itself, and below 6.2 the product version is ignored.
// Only at exactly 6.2 does the product version decide: 6.2 with product 10.0 gives true, 6.2 with
// product 6.2 gives false.
TEST(VerificationPathTest, WindowsEightPointOneAndLaterTakeTheMultiSignaturePath) {
  struct Case {
    uint32_t file_major, file_minor, product_major, product_minor;
    bool multi;
  } cases[] = {
      {10, 0, 10, 0, true}, {7, 0, 0, 0, true},  {6, 3, 6, 3, true},  {6, 4, 0, 0, true},
      {6, 2, 10, 0, true},  {6, 2, 6, 3, true},  {6, 2, 6, 2, false}, {6, 1, 10, 0, false},
      {5, 1, 10, 0, false}, {0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsesMultiSignaturePath(c.file_major, c.file_minor, c.product_major, c.product_minor), c.multi)
        << c.file_major << "." << c.file_minor << " product " << c.product_major << "." << c.product_minor;
  }
}

int32_t TRUST_API_CALL ThrowingVerify(void*, const t_guid*, t_trustData*) { throw std::bad_alloc(); }
// This and NoSigner only fill their slots so that loaded() turns true; the test calls neither.
t_trustProviderData* TRUST_API_CALL NoProviderData(t_trustState*) { return nullptr; }
t_trustSigner* TRUST_API_CALL NoSigner(t_trustProviderData*, uint32_t, int32_t, uint32_t) { return nullptr; }
uint32_t TRUST_API_CALL ThrowingName(uint32_t, const t_trustName*, uint32_t, char16_t*, uint32_t) {
  throw std::bad_alloc();
}
// Leaves a mark in the buffer, by which the test can tell that a call got through.
uint32_t TRUST_API_CALL UnexpectedName(uint32_t, const t_trustName*, uint32_t, char16_t* out, uint32_t) {
  out[0] = u'!';
  return 1;
}

TEST(TrustApiTest, FaultedTableMakesNoFurtherCalls) {
  t_trustApi api;
  api.Set(ThrowingVerify, nullptr, nullptr, UnexpectedName);
  EXPECT_FALSE(api.loaded());
  api.Set(ThrowingVerify, NoProviderData, NoSigner, UnexpectedName);
  ASSERT_TRUE(api.loaded());
  t_trustFileInfo file;
  file.file_path = u"missing";
  t_trustData data;
  data.file = &file;
  // The 0 here comes from the guard and equals the status of a passed verification; only faulted()
  // tells the two apart.
  EXPECT_EQ(api.WinVerifyTrust(nullptr, &kTrustActionGenericVerifyV2, &data), 0);
  EXPECT_TRUE(api.faulted());
  char16_t buffer[8] = {u'x'};
  EXPECT_EQ(api.CertNameToStr(kX509AsnEncoding, nullptr, kCertSimpleNameStr, buffer, 8), 0u);
  EXPECT_EQ(buffer[0], u'x') << "a faulted table made a call";

  // Two slots are empty, so loaded() is false, yet the naming call still runs: the guard looks
  // only at the pointer it is about to call.
  t_trustApi naming;
  naming.Set(ThrowingVerify, nullptr, nullptr, ThrowingName);
  EXPECT_EQ(naming.CertNameToStr(kX509AsnEncoding, nullptr, kCertSimpleNameStr, buffer, 8), 0u);
  EXPECT_TRUE(naming.faulted());
}

}  // namespace
