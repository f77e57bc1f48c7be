// The system's trust functions behind t_trustApi on Windows, the guard around
// them, and the chain test over the trust provider's own structures.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/text.h"
#include "signcheck/tests/signcheck_fixtures.h"
#include "signcheck/trust_api.h"
#include "signcheck/verify_signature.h"

namespace {

using signcheck_test::Environment;
using signcheck_test::SignedFiles;

std::u16string U16(const std::string& path) { return platform::Utf8ToUtf16(path); }

template <typename F>
F SystemFunction(const wchar_t* library, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(library), name)));
}

// The system's functions, with `verify` or `name` put in place of its own
// when given.
t_trustApi SystemApiWith(t_trustApi::WinVerifyTrustFn verify, t_trustApi::CertNameToStrFn name) {
  t_trustApi api;
  api.Set(verify ? verify : SystemFunction<t_trustApi::WinVerifyTrustFn>(L"wintrust.dll", "WinVerifyTrust"),
          SystemFunction<t_trustApi::ProvDataFromStateDataFn>(L"wintrust.dll", "WTHelperProvDataFromStateData"),
          SystemFunction<t_trustApi::GetProvSignerFromChainFn>(L"wintrust.dll", "WTHelperGetProvSignerFromChain"),
          name ? name : SystemFunction<t_trustApi::CertNameToStrFn>(L"crypt32.dll", "CertNameToStrW"));
  return api;
}

// A page no access is allowed to. Address 0 will not do: Wine maps the
// lowest pages of a 32-bit process for DOS programs where the machine lets it
// (as root, below vm.mmap_min_addr).
volatile char* NoAccessPage() {
  static void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  return static_cast<volatile char*>(page);
}

// Functions that fault the way a broken system library would.
int32_t TRUST_API_CALL ReadsNoAccessPageInVerify(void*, const t_guid*, t_trustData*) {
  return *reinterpret_cast<volatile int32_t*>(NoAccessPage());
}
uint32_t TRUST_API_CALL WritesNoAccessPageInName(uint32_t, const t_trustName*, uint32_t, char16_t*, uint32_t) {
  *reinterpret_cast<volatile char16_t*>(NoAccessPage()) = u'x';
  return 1;
}

TEST(TrustApiWinTest, LoadFindsTheSystemFunctions) {
  t_trustApi api;
  api.Load();
  EXPECT_TRUE(api.loaded());
  EXPECT_FALSE(api.faulted());
}

TEST(TrustApiWinTest, StructuredExceptionsFaultTheTable) {
  Environment env;
  const std::u16string path = U16(SignedFiles::Get().torva);
  struct Case {
    const char* name;
    t_trustApi api;
  } cases[] = {
      {"access violation in WinVerifyTrust", SystemApiWith(ReadsNoAccessPageInVerify, nullptr)},
      {"access violation in CertNameToStrW", SystemApiWith(nullptr, WritesNoAccessPageInName)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyEachSignature(path.c_str(), c.api), 11) << c.name;
    EXPECT_EQ(VerifyWithCertAction(path.c_str(), c.api), 11) << c.name;
  }
  t_trustApi api = SystemApiWith(ReadsNoAccessPageInVerify, nullptr);
  t_trustData data;
  EXPECT_EQ(api.WinVerifyTrust(nullptr, &kTrustActionGenericVerifyV2, &data), 0);
  EXPECT_TRUE(api.faulted());
}

// The signer the system's provider reports for `file`, verified with the
// multi-signature action; the state stays open for the life of the object.
class VerifiedSigner {
 public:
  explicit VerifiedSigner(const std::string& file) : path_(U16(file)) {
    api_.Load();
    file_info_.size = kTrustFileInfoSize;
    file_info_.file_path = path_.c_str();
    data_.size = kTrustDataSizeWithoutSettings;
    data_.file = &file_info_;
    status_ = api_.WinVerifyTrust(nullptr, &kTrustActionGenericVerifyV2, &data_);
    if (status_ == 0) signer_ = api_.GetProvSignerFromChain(api_.ProvDataFromStateData(data_.state), 0, false, 0);
  }
  ~VerifiedSigner() {
    data_.state_action = kTrustStateActionClose;
    api_.WinVerifyTrust(nullptr, &kTrustActionGenericVerifyV2, &data_);
  }
  const CRYPT_PROVIDER_SGNR* get() const { return reinterpret_cast<const CRYPT_PROVIDER_SGNR*>(signer_); }
  t_trustApi& api() { return api_; }

 private:
  std::u16string path_;
  t_trustApi api_;
  t_trustFileInfo file_info_;
  t_trustData data_;
  int32_t status_ = -1;
  t_trustSigner* signer_ = nullptr;
};

// A copy of a provider signer whose chain the test may change.
struct EditedSigner {
  explicit EditedSigner(const CRYPT_PROVIDER_SGNR& original)
      : signer(original), chain(original.pasCertChain, original.pasCertChain + original.csCertChain) {
    signer.pasCertChain = chain.data();
    elements.reserve(chain.size());
    for (const CRYPT_PROVIDER_CERT& cert : chain) elements.push_back(*cert.pChainElement);
    for (size_t i = 0; i < chain.size(); ++i) chain[i].pChainElement = &elements[i];
  }
  const t_trustSigner* get() const { return reinterpret_cast<const t_trustSigner*>(&signer); }

  CRYPT_PROVIDER_SGNR signer;
  std::vector<CRYPT_PROVIDER_CERT> chain;
  std::vector<CERT_CHAIN_ELEMENT> elements;
};

TEST(CheckSignerChainWinTest, PublisherWordAndChainStatus) {
  Environment env;
  VerifiedSigner torva(SignedFiles::Get().torva);
  ASSERT_NE(torva.get(), nullptr);
  ASSERT_EQ(torva.get()->csCertChain, 2u);
  t_trustApi& api = torva.api();
  EXPECT_EQ(CheckSignerChain(EditedSigner(*torva.get()).get(), api), 0);

  struct Case {
    const char* name;
    void (*edit)(EditedSigner&);
    int code;
  } cases[] = {
      {"root untrusted", [](EditedSigner& s) { s.elements[1].TrustStatus.dwErrorStatus = CERT_TRUST_IS_UNTRUSTED_ROOT; }, 9},
      // The signing certificate's own status is not examined; its subject is.
      {"signer's own status", [](EditedSigner& s) { s.elements[0].TrustStatus.dwErrorStatus = CERT_TRUST_IS_NOT_TIME_VALID; }, 0},
      {"chain of one", [](EditedSigner& s) { s.signer.csCertChain = 1; }, 9},
      {"no chain element", [](EditedSigner& s) { s.chain[1].pChainElement = nullptr; }, 7},
      {"no certificate: a fault while reading the chain", [](EditedSigner& s) { s.chain[1].pCert = nullptr; }, 7},
      {"word in the root only", [](EditedSigner& s) { std::swap(s.chain[0].pCert, s.chain[1].pCert); }, 9},
  };
  for (const Case& c : cases) {
    EditedSigner edited(*torva.get());
    c.edit(edited);
    t_trustApi fresh = api;
    EXPECT_EQ(CheckSignerChain(edited.get(), fresh), c.code) << c.name;
  }

  VerifiedSigner other(SignedFiles::Get().other);
  ASSERT_NE(other.get(), nullptr);
  EXPECT_EQ(CheckSignerChain(EditedSigner(*other.get()).get(), api), 9);
}

}  // namespace
