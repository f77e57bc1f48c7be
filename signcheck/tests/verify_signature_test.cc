#include "signcheck/verify_signature.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "platform/text.h"
#include "signcheck/tests/signcheck_fixtures.h"
#include "signcheck/trust_api.h"

namespace {

using signcheck_test::Environment;
using signcheck_test::SignedFiles;

std::u16string U16(const std::string& path) { return platform::Utf8ToUtf16(path); }

t_trustApi LoadedApi() {
  t_trustApi api;
  api.Load();
  return api;
}

struct FileCase {
  const char* name;
  std::string SignedFiles::*file;
  int each_signature;  // VerifyEachSignature and VerifyFileSignature
  int cert_action;     // VerifyWithCertAction
};

const FileCase kFileCases[] = {
    {"TORVA publisher, SHA-256", &SignedFiles::torva, 0, 0},
    {"TORVA publisher, SHA-1", &SignedFiles::torva_sha1, 0, 0},
    {"unsigned", &SignedFiles::unsigned_file, 5, 5},
    {"tampered after signing", &SignedFiles::tampered, 5, 5},
    {"publisher without the word", &SignedFiles::other, 9, 9},
    {"trusted self-signed publisher: a chain of one", &SignedFiles::self_signed, 9, 9},
    {"not valid for code signing", &SignedFiles::noeku, 5, 5},
    // The secondary signature passes where the primary one does not.
    {"other primary, TORVA nested", &SignedFiles::nested, 0, 9},
    {"other primary, other nested", &SignedFiles::nested_both_bad, 9, 9},
};

TEST(VerifyFileSignatureTest, SignedFilesGiveTheirCodes) {
  Environment env;
  const SignedFiles& files = SignedFiles::Get();
  for (const FileCase& c : kFileCases) {
    const std::u16string path = U16(files.*c.file);
    EXPECT_EQ(VerifyFileSignature(path.c_str()), c.each_signature) << c.name;
    EXPECT_EQ(VerifyEachSignature(path.c_str(), LoadedApi()), c.each_signature) << c.name;
    EXPECT_EQ(VerifyWithCertAction(path.c_str(), LoadedApi()), c.cert_action) << c.name;
  }
}

TEST(VerifyFileSignatureTest, UntrustedRootIsRejected) {
  Environment env;
  testing_support::WriteFile(env.dir().Join("empty.pem"), "");
  setenv("SSL_CERT_FILE", env.dir().Join("empty.pem").c_str(), 1);
  EXPECT_EQ(VerifyFileSignature(U16(SignedFiles::Get().torva).c_str()), 5);
}

TEST(VerifyFileSignatureTest, MissingFileAndFolderGiveOne) {
  Environment env;
  EXPECT_EQ(VerifyFileSignature(U16(env.dir().Join("missing.exe")).c_str()), 1);
  EXPECT_EQ(VerifyFileSignature(U16(env.dir().path()).c_str()), 1);
  EXPECT_EQ(VerifyFileSignature(u""), 1);
}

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
    Environment env;
    c.set(env);
    const std::u16string missing = U16(env.dir().Join("missing.exe"));
    EXPECT_EQ(VerifyFileSignature(missing.c_str()), c.check_on ? 1 : 0) << c.name;
    EXPECT_EQ(VerifyFileSignature(U16(files.unsigned_file).c_str()), c.check_on ? 5 : 0) << c.name;
    EXPECT_EQ(VerifyFileSignature(U16(files.other).c_str()), c.check_on ? 9 : 0) << c.name;
  }
}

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

// Trust functions standing in for broken or hostile platform libraries.
int32_t ThrowingVerify(void*, const t_guid*, t_trustData*) { throw std::bad_alloc(); }
int32_t AcceptWithoutState(void*, const t_guid*, t_trustData* data) {
  if (data->state_action == kTrustStateActionVerify) data->state = nullptr;
  return 0;
}
uint32_t FailingName(uint32_t, const t_trustCertificate*, uint32_t, char16_t*, uint32_t) { return 0; }
uint32_t ThrowingName(uint32_t, const t_trustCertificate*, uint32_t, char16_t*, uint32_t) { throw std::bad_alloc(); }

t_trustApi ApiWith(t_trustApi::WinVerifyTrustFn verify, t_trustApi::CertNameToStrFn name) {
  t_trustApi api;
  api.Set(verify, TrustProvDataFromStateData, TrustGetProvSignerFromChain, name);
  return api;
}

TEST(TrustApiTest, BrokenTablesGiveTheirCodes) {
  Environment env;
  const std::u16string path = U16(SignedFiles::Get().torva);
  struct Case {
    const char* name;
    t_trustApi api;
    int code;
  } cases[] = {
      {"functions missing", ApiWith(TrustWinVerifyTrust, nullptr), 3},
      {"verification raises", ApiWith(ThrowingVerify, TrustCertNameToStr), 11},
      {"no provider data", ApiWith(AcceptWithoutState, TrustCertNameToStr), 6},
      {"name not rendered", ApiWith(TrustWinVerifyTrust, FailingName), 8},
      {"name rendering raises", ApiWith(TrustWinVerifyTrust, ThrowingName), 11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyEachSignature(path.c_str(), c.api), c.code) << c.name;
    EXPECT_EQ(VerifyWithCertAction(path.c_str(), c.api), c.code) << c.name;
  }
}

TEST(TrustApiTest, FaultedTableMakesNoFurtherCalls) {
  t_trustApi api = ApiWith(ThrowingVerify, TrustCertNameToStr);
  t_trustFileInfo file;
  file.file_path = u"/nonexistent";
  t_trustData data;
  data.file = &file;
  EXPECT_EQ(api.WinVerifyTrust(nullptr, &kTrustActionGenericVerifyV2, &data), 0);
  EXPECT_TRUE(api.faulted());
  t_trustCertificate cert;
  char16_t buffer[8] = {u'x'};
  EXPECT_EQ(api.CertNameToStr(kX509AsnEncoding, &cert, kCertSimpleNameStr, buffer, 8), 0u);
  EXPECT_EQ(buffer[0], u'x');
}

TEST(TrustApiTest, VerifyFillsSecondaryCountAndCloseReleasesState) {
  Environment env;
  const std::u16string path = U16(SignedFiles::Get().nested);
  t_trustFileInfo file;
  file.file_path = path.c_str();
  t_trustSignatureSettings settings;
  settings.flags = kTrustVerifySpecific | kTrustGetSecondaryCount;
  settings.index = 1;
  t_trustData data;
  data.size = kTrustDataSizeWithSettings;
  data.file = &file;
  data.signature_settings = &settings;
  EXPECT_EQ(TrustWinVerifyTrust(nullptr, &kTrustActionGenericVerifyV2, &data), 0);
  EXPECT_EQ(settings.secondary_count, 1u);
  t_trustSigner* signer = TrustGetProvSignerFromChain(TrustProvDataFromStateData(data.state), 0, false, 0);
  ASSERT_NE(signer, nullptr);
  ASSERT_EQ(signer->chain.size(), 2u);
  char16_t name[260];
  ASSERT_GT(TrustCertNameToStr(kX509AsnEncoding, &signer->chain[0], kCertSimpleNameStr, name, 260), 1u);
  EXPECT_EQ(std::u16string(name), u"CN, Beijing, TORVA Software Ltd, TORVA Software Ltd Code Signing");
  // A short buffer gets the name cut, terminated.
  EXPECT_EQ(TrustCertNameToStr(kX509AsnEncoding, &signer->chain[0], kCertSimpleNameStr, name, 5), 5u);
  EXPECT_EQ(std::u16string(name), u"CN, ");
  EXPECT_EQ(TrustGetProvSignerFromChain(TrustProvDataFromStateData(data.state), 1, false, 0), nullptr);
  data.state_action = kTrustStateActionClose;
  EXPECT_EQ(TrustWinVerifyTrust(nullptr, &kTrustActionGenericVerifyV2, &data), 0);
  EXPECT_EQ(data.state, nullptr);
}

t_trustSigner SignerOf(const std::string& file) {
  t_trustSigner signer;
  const std::u16string path = U16(file);
  t_trustFileInfo info;
  info.file_path = path.c_str();
  t_trustData data;
  data.file = &info;
  TrustWinVerifyTrust(nullptr, &kTrustActionGenericVerifyV2, &data);
  if (t_trustSigner* s = TrustGetProvSignerFromChain(TrustProvDataFromStateData(data.state), 0, false, 0)) {
    signer = *s;
  }
  data.state_action = kTrustStateActionClose;
  TrustWinVerifyTrust(nullptr, &kTrustActionGenericVerifyV2, &data);
  return signer;
}

TEST(CheckSignerChainTest, PublisherWordAndChainStatus) {
  Environment env;
  t_trustApi api = LoadedApi();
  EXPECT_EQ(CheckSignerChain(nullptr, api), 6);

  t_trustSigner torva = SignerOf(SignedFiles::Get().torva);
  ASSERT_EQ(torva.chain.size(), 2u);
  EXPECT_EQ(CheckSignerChain(&torva, api), 0);

  t_trustSigner flagged = torva;
  flagged.chain[1].error_status = 0x20;  // untrusted root
  EXPECT_EQ(CheckSignerChain(&flagged, api), 9);
  // The signing certificate's own status is not examined; its subject is.
  flagged = torva;
  flagged.chain[0].error_status = 0x20;
  EXPECT_EQ(CheckSignerChain(&flagged, api), 0);

  t_trustSigner alone = torva;
  alone.chain.pop_back();
  EXPECT_EQ(CheckSignerChain(&alone, api), 9);

  // The word is looked for in the signing certificate only.
  t_trustSigner other = SignerOf(SignedFiles::Get().other);
  ASSERT_EQ(other.chain.size(), 2u);
  EXPECT_EQ(CheckSignerChain(&other, api), 9);
  t_trustSigner swapped = {{torva.chain[1], torva.chain[0]}};
  EXPECT_EQ(CheckSignerChain(&swapped, api), 9);

  t_trustSigner undecodable = torva;
  undecodable.chain[1].encoded.resize(10);
  EXPECT_EQ(CheckSignerChain(&undecodable, api), 8);
}

}  // namespace
