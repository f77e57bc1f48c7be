// The POSIX stand-in behind t_trustApi: the trust functions over the
// Authenticode verifier of platform/authenticode.h, and the provider
// structures they answer with. Windows has the real ones.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "signcheck/trust_api.h"

// A certificate's subject, rendered from the certificate's DER encoding.
struct t_trustName {
  std::vector<uint8_t> certificate;
};

// One certificate of a signer's chain (CRYPT_PROVIDER_CERT with its chain
// element's dwErrorStatus).
struct t_trustCertificate {
  t_trustName name;
  uint32_t error_status = 0;
};

// CRYPT_PROVIDER_SGNR: the signer's chain, the signing certificate first, and
// for a timestamp's counter-signer the timestamp's time.
struct t_trustSigner {
  std::vector<t_trustCertificate> chain;
  std::optional<int64_t> verified_as_of = std::nullopt;
};

// CRYPT_PROVIDER_DATA: what a verify call found. The timestamping authority
// of a signer's verified timestamp is its counter-signer.
struct t_trustProviderData {
  bool has_signer = false;
  t_trustSigner signer;
  bool has_timestamp = false;
  t_trustSigner timestamp;
};

// The stand-in trust functions, the ones Load puts into the table.
int32_t TrustWinVerifyTrust(void* window, const t_guid* action, t_trustData* data);
t_trustProviderData* TrustProvDataFromStateData(t_trustState* state);
t_trustSigner* TrustGetProvSignerFromChain(t_trustProviderData* data, uint32_t signer_index,
                                           int32_t counter_signer, uint32_t counter_index);
uint32_t TrustCertNameToStr(uint32_t encoding, const t_trustName* name, uint32_t type, char16_t* out,
                            uint32_t out_size);
