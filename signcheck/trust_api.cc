#include "signcheck/trust_api.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/authenticode.h"
#include "platform/text.h"

namespace {

// TRUST_E_PROVIDER_UNKNOWN: an action no provider handles.
constexpr int32_t kTrustProviderUnknown = static_cast<int32_t>(0x800B0001);
// E_INVALIDARG
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);

}  // namespace

struct t_trustState {
  t_trustProviderData provider;
};

bool operator==(const t_guid& a, const t_guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof(a.data4)) == 0;
}

int32_t TrustWinVerifyTrust(void* /*window*/, const t_guid* action, t_trustData* data) {
  if (!action || !data) return kInvalidArgument;
  if (data->state_action == kTrustStateActionClose) {
    delete data->state;
    data->state = nullptr;
    return 0;
  }
  const bool v2 = *action == kTrustActionGenericVerifyV2;
  if (!v2 && !(*action == kTrustActionGenericCertVerify)) return kTrustProviderUnknown;
  if (data->state_action != kTrustStateActionVerify || data->union_choice != kTrustChoiceFile || !data->file ||
      !data->file->file_path || data->state) {
    return kInvalidArgument;
  }
  // Signature settings exist only in the larger structure and for the
  // multi-signature action.
  t_trustSignatureSettings* settings =
      v2 && data->size >= kTrustDataSizeWithSettings ? data->signature_settings : nullptr;
  const uint32_t index = settings && (settings->flags & kTrustVerifySpecific) ? settings->index : 0;

  const std::string path = platform::Utf16ToUtf8(data->file->file_path);
  platform::AuthenticodeVerdict verdict = platform::VerifyAuthenticodeFile(path, index);
  if (settings && (settings->flags & kTrustGetSecondaryCount)) settings->secondary_count = verdict.secondary_count;

  auto state = std::make_unique<t_trustState>();
  state->provider.has_signer = verdict.has_signer;
  for (platform::ChainElement& element : verdict.chain) {
    state->provider.signer.chain.push_back({std::move(element.certificate), element.error_status});
  }
  data->state = state.release();
  return verdict.status;
}

t_trustProviderData* TrustProvDataFromStateData(t_trustState* state) { return state ? &state->provider : nullptr; }

t_trustSigner* TrustGetProvSignerFromChain(t_trustProviderData* data, uint32_t signer_index, bool counter_signer,
                                           uint32_t /*counter_index*/) {
  if (!data || !data->has_signer || signer_index != 0 || counter_signer) return nullptr;
  return &data->signer;
}

uint32_t TrustCertNameToStr(uint32_t encoding, const t_trustCertificate* certificate, uint32_t type, char16_t* out,
                            uint32_t out_size) {
  if (encoding != kX509AsnEncoding || type != kCertSimpleNameStr || !certificate || !out || out_size == 0) return 0;
  std::optional<std::u16string> name = platform::CertificateSimpleName(certificate->encoded);
  if (!name) return 0;
  // Too long a name is cut to the buffer, as CertNameToStrW does.
  const size_t n = std::min<size_t>(name->size(), out_size - 1);
  std::copy_n(name->data(), n, out);
  out[n] = u'\0';
  return uint32_t(n + 1);
}

void t_trustApi::Load() {
  loaded_ = 0;
  Set(TrustWinVerifyTrust, TrustProvDataFromStateData, TrustGetProvSignerFromChain, TrustCertNameToStr);
}

void t_trustApi::Set(WinVerifyTrustFn win_verify_trust, ProvDataFromStateDataFn prov_data,
                     GetProvSignerFromChainFn get_signer, CertNameToStrFn cert_name_to_str) {
  win_verify_trust_ = win_verify_trust;
  prov_data_from_state_data_ = prov_data;
  get_prov_signer_from_chain_ = get_signer;
  cert_name_to_str_ = cert_name_to_str;
  loaded_ = win_verify_trust && prov_data && get_signer && cert_name_to_str ? 1 : 0;
}

template <typename R, typename F, typename... A>
R t_trustApi::Guarded(F fn, A... args) {
  if (faulted_ || !fn) return R{};
  try {
    return fn(args...);
  } catch (...) {
    faulted_ = 1;
    return R{};
  }
}

int32_t t_trustApi::WinVerifyTrust(void* window, const t_guid* action, t_trustData* data) {
  return Guarded<int32_t>(win_verify_trust_, window, action, data);
}

t_trustProviderData* t_trustApi::ProvDataFromStateData(t_trustState* state) {
  return Guarded<t_trustProviderData*>(prov_data_from_state_data_, state);
}

t_trustSigner* t_trustApi::GetProvSignerFromChain(t_trustProviderData* data, uint32_t signer_index,
                                                  bool counter_signer, uint32_t counter_index) {
  return Guarded<t_trustSigner*>(get_prov_signer_from_chain_, data, signer_index, counter_signer, counter_index);
}

uint32_t t_trustApi::CertNameToStr(uint32_t encoding, const t_trustCertificate* certificate, uint32_t type,
                                   char16_t* out, uint32_t out_size) {
  return Guarded<uint32_t>(cert_name_to_str_, encoding, certificate, type, out, out_size);
}
