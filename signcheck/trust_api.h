// t_trustApi: the table of trust functions the signature verification calls,
// with the request structures they exchange. The requests are laid out as
// their WinTrust counterparts (WINTRUST_DATA, WINTRUST_FILE_INFO,
// WINTRUST_SIGNATURE_SETTINGS), so the same request goes to the real
// WinVerifyTrust on Windows and to the stand-in on POSIX:
//
//   Windows  Load finds WinVerifyTrust and the WTHelper functions in
//            wintrust.dll and CertNameToStrW with the other CryptoAPI
//            functions in crypt32.dll, both loaded from the system folder.
//   POSIX    the functions run on the Authenticode verifier of
//            platform/authenticode.h, which is built in, so loading cannot
//            fail.
//
// Every call through the table is guarded: an exception raised inside (on
// Windows also a structured exception, such as an access violation) marks the
// table as faulted, and a faulted table makes no further calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The calling convention of the trust functions: WINAPI (__stdcall) on Windows,
// where 32-bit x86 has more than one and a mismatch corrupts the stack; the
// default elsewhere.
#ifdef _WIN32
#define TRUST_API_CALL __stdcall
#else
#define TRUST_API_CALL
#endif

struct t_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// WINTRUST_ACTION_GENERIC_CERT_VERIFY {189A3842-3041-11D1-85E1-00C04FC295EE}
inline constexpr t_guid kTrustActionGenericCertVerify = {
    0x189A3842, 0x3041, 0x11D1, {0x85, 0xE1, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
// WINTRUST_ACTION_GENERIC_VERIFY_V2 {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr t_guid kTrustActionGenericVerifyV2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

bool operator==(const t_guid& a, const t_guid& b);

// WINTRUST_DATA field values.
inline constexpr uint32_t kTrustUiNone = 2;              // WTD_UI_NONE
inline constexpr uint32_t kTrustRevokeNone = 0;          // WTD_REVOKE_NONE
inline constexpr uint32_t kTrustChoiceFile = 1;          // WTD_CHOICE_FILE
inline constexpr uint32_t kTrustStateActionVerify = 1;   // WTD_STATEACTION_VERIFY
inline constexpr uint32_t kTrustStateActionClose = 2;    // WTD_STATEACTION_CLOSE
inline constexpr uint32_t kTrustRevocationCheckNone = 0x10;  // WTD_REVOCATION_CHECK_NONE
// WINTRUST_SIGNATURE_SETTINGS flags.
inline constexpr uint32_t kTrustVerifySpecific = 1;      // WSS_VERIFY_SPECIFIC
inline constexpr uint32_t kTrustGetSecondaryCount = 2;   // WSS_GET_SECONDARY_SIG_COUNT
// CertNameToStrW arguments.
inline constexpr uint32_t kX509AsnEncoding = 1;   // X509_ASN_ENCODING
inline constexpr uint32_t kCertSimpleNameStr = 1; // CERT_SIMPLE_NAME_STR

// The state a verify call leaves behind until the close call releases it
// (the hWVTStateData handle).
struct t_trustState;

// WINTRUST_FILE_INFO. The path is UTF-16 (LPCWSTR on Windows). With a file
// handle the file is read through it; the path still names it.
struct t_trustFileInfo {
  uint32_t size = 0;
  const char16_t* file_path = nullptr;
  void* file_handle = nullptr;
  const t_guid* known_subject = nullptr;
};

// WINTRUST_SIGNATURE_SETTINGS
struct t_trustSignatureSettings {
  uint32_t size = 0;
  uint32_t index = 0;
  uint32_t flags = 0;
  uint32_t secondary_count = 0;  // filled by the verify call
  uint32_t verified_index = 0;
  const void* crypto_policy = nullptr;
};

// WINTRUST_DATA
struct t_trustData {
  uint32_t size = 0;
  void* policy_callback_data = nullptr;
  void* sip_client_data = nullptr;
  uint32_t ui_choice = kTrustUiNone;
  uint32_t revocation_checks = kTrustRevokeNone;
  uint32_t union_choice = kTrustChoiceFile;
  t_trustFileInfo* file = nullptr;
  uint32_t state_action = kTrustStateActionVerify;
  t_trustState* state = nullptr;
  const char16_t* url_reference = nullptr;
  uint32_t prov_flags = 0;
  uint32_t ui_context = 0;
  t_trustSignatureSettings* signature_settings = nullptr;  // only with the larger size
};

// The sizes the requests carry: each structure's extent on this build, which
// is how the trust provider tells which fields a caller filled in. On a 32-bit
// build they are 16, 48 (ending after the UI context), 52 and 24 bytes.
inline constexpr uint32_t kTrustFileInfoSize = sizeof(t_trustFileInfo);
inline constexpr uint32_t kTrustDataSizeWithoutSettings = offsetof(t_trustData, signature_settings);
inline constexpr uint32_t kTrustDataSizeWithSettings = sizeof(t_trustData);
inline constexpr uint32_t kTrustSignatureSettingsSize = sizeof(t_trustSignatureSettings);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(kTrustFileInfoSize == 16 && kTrustDataSizeWithoutSettings == 48 && kTrustDataSizeWithSettings == 52 &&
              kTrustSignatureSettingsSize == 24);
#else
static_assert(kTrustFileInfoSize == 32 && kTrustDataSizeWithoutSettings == 80 && kTrustDataSizeWithSettings == 88 &&
              kTrustSignatureSettingsSize == 32);
#endif

// CRYPT_PROVIDER_DATA, CRYPT_PROVIDER_SGNR and the encoded subject name a
// certificate's name is rendered from (CERT_NAME_BLOB): the trust provider's
// own structures on Windows, the stand-in's on POSIX. The verification reads
// a signer's chain only through the functions below.
struct t_trustProviderData;
struct t_trustSigner;
struct t_trustName;

// Certificates in the signer's chain, the signing certificate first.
uint32_t SignerChainLength(const t_trustSigner* signer);
// The subject of chain certificate `i`, as CertNameToStr takes it.
const t_trustName* SignerChainSubject(const t_trustSigner* signer, uint32_t i);
// The trust status (dwErrorStatus of its chain element) of chain certificate
// `i`; false when the provider recorded no chain element for it.
bool SignerChainErrorStatus(const t_trustSigner* signer, uint32_t i, uint32_t* status);
// The time the provider verified `signer` as of, in seconds since 1970
// (UTC); for a timestamp's counter-signer (GetProvSignerFromChain with
// counter_signer) the timestamp's time. False when the provider records none.
bool SignerVerifiedAsOf(const t_trustSigner* signer, int64_t* unix_time);

namespace base {
class File;
}

// The WINTRUST_FILE_INFO file handle for an open file: its HANDLE on Windows;
// on POSIX the stand-in's form of its descriptor (the descriptor plus one, so
// that null still means no handle).
void* TrustFileHandle(const base::File& file);

class t_trustApi {
 public:
  using WinVerifyTrustFn = int32_t(TRUST_API_CALL*)(void* window, const t_guid* action, t_trustData* data);
  using ProvDataFromStateDataFn = t_trustProviderData*(TRUST_API_CALL*)(t_trustState* state);
  using GetProvSignerFromChainFn = t_trustSigner*(TRUST_API_CALL*)(t_trustProviderData* data, uint32_t signer_index,
                                                                   int32_t counter_signer, uint32_t counter_index);
  using CertNameToStrFn = uint32_t(TRUST_API_CALL*)(uint32_t encoding, const t_trustName* name, uint32_t type,
                                                   char16_t* out, uint32_t out_size);

  // Fills the table with the platform's trust functions; loaded() tells
  // whether the libraries and every function were found.
  void Load();

  bool loaded() const { return loaded_ != 0; }
  bool faulted() const { return faulted_ != 0; }

  // The guarded calls: a faulted table makes no call and answers 0 (or null).
  int32_t WinVerifyTrust(void* window, const t_guid* action, t_trustData* data);
  t_trustProviderData* ProvDataFromStateData(t_trustState* state);
  t_trustSigner* GetProvSignerFromChain(t_trustProviderData* data, uint32_t signer_index, bool counter_signer,
                                        uint32_t counter_index);
  uint32_t CertNameToStr(uint32_t encoding, const t_trustName* name, uint32_t type, char16_t* out,
                         uint32_t out_size);

  // Sets the functions directly (the loaded flag when all four are given), so
  // a caller can run the verification over other trust functions.
  void Set(WinVerifyTrustFn win_verify_trust, ProvDataFromStateDataFn prov_data,
           GetProvSignerFromChainFn get_signer, CertNameToStrFn cert_name_to_str);

 private:
  template <typename R, typename F, typename... A>
  R Guarded(F fn, A... args);

  uint8_t loaded_ = 0;
  uint8_t faulted_ = 0;
  WinVerifyTrustFn win_verify_trust_ = nullptr;
  ProvDataFromStateDataFn prov_data_from_state_data_ = nullptr;
  GetProvSignerFromChainFn get_prov_signer_from_chain_ = nullptr;
  CertNameToStrFn cert_name_to_str_ = nullptr;
};
