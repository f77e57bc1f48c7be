#include "signcheck/trust_api.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include "base/file.h"
#include "platform/system_library.h"

// The requests are handed to WinVerifyTrust as they are, so their leading
// fields must lie where the system's structures have them (the SDK header of
// this compiler ends WINTRUST_DATA before the signature settings).
static_assert(sizeof(t_trustFileInfo) == sizeof(WINTRUST_FILE_INFO));
static_assert(offsetof(t_trustFileInfo, file_path) == offsetof(WINTRUST_FILE_INFO, pcwszFilePath));
static_assert(kTrustDataSizeWithoutSettings == sizeof(WINTRUST_DATA));
static_assert(offsetof(t_trustData, union_choice) == offsetof(WINTRUST_DATA, dwUnionChoice));
static_assert(offsetof(t_trustData, file) == offsetof(WINTRUST_DATA, pFile));
static_assert(offsetof(t_trustData, state_action) == offsetof(WINTRUST_DATA, dwStateAction));
static_assert(offsetof(t_trustData, state) == offsetof(WINTRUST_DATA, hWVTStateData));
static_assert(offsetof(t_trustData, prov_flags) == offsetof(WINTRUST_DATA, dwProvFlags));
static_assert(offsetof(t_trustData, ui_context) == offsetof(WINTRUST_DATA, dwUIContext));
static_assert(sizeof(t_guid) == sizeof(GUID));

namespace {

const CRYPT_PROVIDER_SGNR* Sgnr(const t_trustSigner* signer) {
  return reinterpret_cast<const CRYPT_PROVIDER_SGNR*>(signer);
}

template <typename F>
F Find(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

void t_trustApi::Load() {
  loaded_ = 0;
  // Only the system's own libraries: a library of the same name planted in
  // the tool's folder, where the update's files are written, would decide
  // every verdict.
  const HMODULE wintrust = platform::LoadSystemLibrary(L"Wintrust.dll");
  const HMODULE crypt32 = platform::LoadSystemLibrary(L"Crypt32.dll");
  if (!wintrust || !crypt32) return;
  const auto verify = Find<WinVerifyTrustFn>(wintrust, "WinVerifyTrust");
  const auto prov_data = Find<ProvDataFromStateDataFn>(wintrust, "WTHelperProvDataFromStateData");
  const auto get_signer = Find<GetProvSignerFromChainFn>(wintrust, "WTHelperGetProvSignerFromChain");
  const auto name_to_str = Find<CertNameToStrFn>(crypt32, "CertNameToStrW");
  // The rest of the CryptoAPI the verification relies on being there.
  for (const char* name : {"CryptMsgGetParam", "CryptMsgClose", "CertCloseStore", "CertFindCertificateInStore",
                           "CertFreeCertificateContext", "CertGetNameStringW", "CryptQueryObject"}) {
    if (!GetProcAddress(crypt32, name)) return;
  }
  Set(verify, prov_data, get_signer, name_to_str);
}

void* TrustFileHandle(const base::File& file) { return file.native_handle(); }

uint32_t SignerChainLength(const t_trustSigner* signer) { return Sgnr(signer)->csCertChain; }

const t_trustName* SignerChainSubject(const t_trustSigner* signer, uint32_t i) {
  return reinterpret_cast<const t_trustName*>(&Sgnr(signer)->pasCertChain[i].pCert->pCertInfo->Subject);
}

bool SignerVerifiedAsOf(const t_trustSigner* signer, int64_t* unix_time) {
  const FILETIME& at = Sgnr(signer)->sftVerifyAsOf;
  const uint64_t ticks = (uint64_t(at.dwHighDateTime) << 32) | at.dwLowDateTime;  // 100 ns since 1601
  if (ticks == 0) return false;
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  *unix_time = int64_t(ticks / 10000000) - kSecondsFrom1601To1970;
  return true;
}

bool SignerChainErrorStatus(const t_trustSigner* signer, uint32_t i, uint32_t* status) {
  const CERT_CHAIN_ELEMENT* element = Sgnr(signer)->pasCertChain[i].pChainElement;
  if (!element) return false;
  *status = element->TrustStatus.dwErrorStatus;
  return true;
}
