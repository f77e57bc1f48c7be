// The POSIX stand-in behind t_trustApi, and the chain test over the
// structures it answers with. (Windows answers with the system's structures;
// trust_api_win_test.cc covers those.)
#include "signcheck/trust_api_posix.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "platform/text.h"
#include "signcheck/tests/signcheck_fixtures.h"
#include "signcheck/verify_signature.h"

namespace {

using signcheck_test::Environment;
using signcheck_test::SignedFiles;

std::u16string U16(const std::string& path) { return platform::Utf8ToUtf16(path); }

t_trustApi LoadedApi() {
  t_trustApi api;
  api.Load();
  return api;
}

// Trust functions standing in for broken or hostile platform libraries.
int32_t ThrowingVerify(void*, const t_guid*, t_trustData*) { throw std::bad_alloc(); }
// Reports success but leaves no state behind, so the lookup of provider data that follows has
// nothing to work on.
int32_t AcceptWithoutState(void*, const t_guid*, t_trustData* data) {
  if (data->state_action == kTrustStateActionVerify) data->state = nullptr;
  return 0;
}
// Zero means nothing was rendered; a rendered name counts at least its terminator.
uint32_t FailingName(uint32_t, const t_trustName*, uint32_t, char16_t*, uint32_t) { return 0; }
uint32_t ThrowingName(uint32_t, const t_trustName*, uint32_t, char16_t*, uint32_t) { throw std::bad_alloc(); }

// Only the verification and the name rendering are replaced. The two lookups between them stay the
// working ones, so a failure comes from the function a case swaps.
t_trustApi ApiWith(t_trustApi::WinVerifyTrustFn verify, t_trustApi::CertNameToStrFn name) {
  t_trustApi api;
  api.Set(verify, TrustProvDataFromStateData, TrustGetProvSignerFromChain, name);
  return api;
}

TEST(TrustApiPosixTest, BrokenTablesGiveTheirCodes) {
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
  // Both ways of verifying must turn the same broken table into the same code, and an exception
  // must come back as a code instead of leaving the call.
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyEachSignature(path.c_str(), c.api), c.code) << c.name;
    EXPECT_EQ(VerifyWithCertAction(path.c_str(), c.api), c.code) << c.name;
  }
}

TEST(TrustApiPosixTest, VerifyFillsSecondaryCountAndCloseReleasesState) {
  Environment env;
  const std::u16string path = U16(SignedFiles::Get().nested);
  t_trustFileInfo file;
  file.size = kTrustFileInfoSize;
  file.file_path = path.c_str();
  t_trustSignatureSettings settings;
  settings.size = kTrustSignatureSettingsSize;
  settings.flags = kTrustVerifySpecific | kTrustGetSecondaryCount;
  // Index 1 selects the signature nested in the file. The primary one belongs to the other vendor,
  // so the TORVA name expected below shows that the index was followed.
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
  // The count includes the terminator, so 1 would be an empty name.
  ASSERT_GT(TrustCertNameToStr(kX509AsnEncoding, &signer->chain[0].name, kCertSimpleNameStr, name, 260), 1u);
  EXPECT_EQ(std::u16string(name), u"CN, Beijing, TORVA Software Ltd, TORVA Software Ltd Code Signing");
  // A short buffer gets the name cut, terminated.
  EXPECT_EQ(TrustCertNameToStr(kX509AsnEncoding, &signer->chain[0].name, kCertSimpleNameStr, name, 5), 5u);
  // Five units hold the four characters "CN, " and the terminator.
  EXPECT_EQ(std::u16string(name), u"CN, ");
  EXPECT_EQ(TrustGetProvSignerFromChain(TrustProvDataFromStateData(data.state), 1, false, 0), nullptr);
  // Closing needs the same structure, as it carries the state to release. The signer was obtained
  // from that state and is not used after this point.
  data.state_action = kTrustStateActionClose;
  EXPECT_EQ(TrustWinVerifyTrust(nullptr, &kTrustActionGenericVerifyV2, &data), 0);
  EXPECT_EQ(data.state, nullptr);
}

// Verifies the file and returns a copy of its first signer, taken before the state is closed, so
// callers can alter it freely. The verification result is ignored; without a signer the returned
// one keeps its default value, which the callers' check of the chain length stops.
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

// Each case changes one thing in a copy of a signer that passes, so the expected code follows from
// that change alone.
TEST(CheckSignerChainPosixTest, PublisherWordAndChainStatus) {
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
  // Only the signing certificate is left. Its subject still has the right publisher, but a chain
  // without an issuer is refused.
  alone.chain.pop_back();
  EXPECT_EQ(CheckSignerChain(&alone, api), 9);

  // The word is looked for in the signing certificate only.
  t_trustSigner other = SignerOf(SignedFiles::Get().other);
  ASSERT_EQ(other.chain.size(), 2u);
  EXPECT_EQ(CheckSignerChain(&other, api), 9);
  // The right publisher now stands second and the root first, so a search through the whole chain
  // would wrongly accept this.
  t_trustSigner swapped = {{torva.chain[1], torva.chain[0]}};
  EXPECT_EQ(CheckSignerChain(&swapped, api), 9);

  t_trustSigner undecodable = torva;
  // Ten bytes are too few for a certificate. The damaged one is the issuer, whose name is not
  // searched for the publisher, yet the result is 8, the code for a name that cannot be rendered,
  // and not 9.
  undecodable.chain[1].name.certificate.resize(10);
  EXPECT_EQ(CheckSignerChain(&undecodable, api), 8);
}

}  // namespace
