/*
 * Passes the four trust calls through one template, Guarded, which runs the stored pointer inside
 * RunGuarded. Set fills the pointers, and the public methods only choose which one to run. The
 * fault mark belongs to the table object, so one failing function silences the other three as
 * well, and a copy of the table takes the mark along.
 */
#include "signcheck/trust_api.h"

#include <cstring>

#include "signcheck/structured_guard.h"

bool operator==(const t_guid& a, const t_guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof(a.data4)) == 0;
}

void t_trustApi::Set(WinVerifyTrustFn win_verify_trust, ProvDataFromStateDataFn prov_data,
                     GetProvSignerFromChainFn get_signer, CertNameToStrFn cert_name_to_str) {
  win_verify_trust_ = win_verify_trust;
  prov_data_from_state_data_ = prov_data;
  get_prov_signer_from_chain_ = get_signer;
  cert_name_to_str_ = cert_name_to_str;
  // The fault mark is left as it is: setting new functions does not revive a faulted table.
  loaded_ = win_verify_trust && prov_data && get_signer && cert_name_to_str ? 1 : 0;
}

template <typename R, typename F, typename... A>
R t_trustApi::Guarded(F fn, A... args) {
  // R{} is 0 or null. For WinVerifyTrust 0 also means success, so a caller has to ask faulted()
  // before believing it.
  if (faulted_ || !fn) return R{};
  R result{};
  if (!RunGuarded([&] { result = fn(args...); })) {
    faulted_ = 1;
    return R{};
  }
  return result;
}

int32_t t_trustApi::WinVerifyTrust(void* window, const t_guid* action, t_trustData* data) {
  return Guarded<int32_t>(win_verify_trust_, window, action, data);
}

t_trustProviderData* t_trustApi::ProvDataFromStateData(t_trustState* state) {
  return Guarded<t_trustProviderData*>(prov_data_from_state_data_, state);
}

t_trustSigner* t_trustApi::GetProvSignerFromChain(t_trustProviderData* data, uint32_t signer_index,
                                                  bool counter_signer, uint32_t counter_index) {
  return Guarded<t_trustSigner*>(get_prov_signer_from_chain_, data, signer_index, int32_t{counter_signer},
                                 counter_index);
}

uint32_t t_trustApi::CertNameToStr(uint32_t encoding, const t_trustName* name, uint32_t type, char16_t* out,
                                   uint32_t out_size) {
  return Guarded<uint32_t>(cert_name_to_str_, encoding, name, type, out, out_size);
}
