// libFuzzer target for the Authenticode verifier: the certificate table, the
// PKCS#7 SignedData, nested signatures and the signer's chain over arbitrary
// bytes. The first input byte picks the signature index (0 to 3); every
// certificate of a reported chain is rendered as the verifier's callers do.
#include <cstdint>
#include <cstdlib>

#include "platform/authenticode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const platform::AuthenticodeVerdict verdict =
      platform::VerifyAuthenticodeImage(data + 1, size - 1, data[0] & 3);
  if (verdict.has_signer && verdict.chain.empty()) std::abort();
  for (const platform::ChainElement& element : verdict.chain) {
    platform::CertificateSimpleName(element.certificate);
  }
  return 0;
}
