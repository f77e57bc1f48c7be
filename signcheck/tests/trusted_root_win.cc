/*
 * Reads a certificate out of file bytes and adds it to, or takes it out of, the local machine's
 * root store through CryptoAPI. CertificateDer yields the DER form that TrustRoot and DistrustRoot
 * take. Those two open their own store handles, close them on each way out and keep nothing
 * between calls.
 */
#include "signcheck/tests/trusted_root_win.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <vector>

namespace signcheck_test {
namespace {

// Reads the thread's last error, so it has to run right after the call that failed; CertCloseStore
// in between could replace the number.
std::string Failure(const char* what) { return std::string(what) + " failed, error " + std::to_string(GetLastError()); }

HCERTSTORE OpenMachineRoot() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
}

// The certificate of the store that equals `der`, or null.
PCCERT_CONTEXT FindIn(HCERTSTORE store, const std::string& der) {
  // This context is only the search key and is freed here. The one returned belongs to the caller,
  // who has to free it or hand it to the delete call.
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!wanted) return nullptr;
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
  CertFreeCertificateContext(wanted);
  return found;
}

}  // namespace

std::string CertificateDer(const std::string& bytes) {
  DWORD size = 0;
  // The first call, without a buffer, only asks for the size; the second one decodes.
  if (!CryptStringToBinaryA(bytes.data(), static_cast<DWORD>(bytes.size()), CRYPT_STRING_ANY, nullptr, &size,
                            nullptr, nullptr) ||
      size == 0) {
    return std::string();
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(bytes.data(), static_cast<DWORD>(bytes.size()), CRYPT_STRING_ANY, der.data(), &size,
                            nullptr, nullptr)) {
    return std::string();
  }
  return std::string(der.begin(), der.begin() + size);
}

bool TrustRoot(const std::string& der, std::string* error) {
  HCERTSTORE store = OpenMachineRoot();
  if (!store) {
    *error = Failure("opening the machine root store");
    return false;
  }
  bool ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                             nullptr) != FALSE;
  if (!ok) *error = Failure("adding the certificate");
  CertCloseStore(store, 0);
  if (!ok) return false;
  // Read back through a fresh handle: what the next verification will see.
  store = OpenMachineRoot();
  PCCERT_CONTEXT found = store ? FindIn(store, der) : nullptr;
  // After this the pointer serves only as a yes or no and is not followed again.
  if (found) CertFreeCertificateContext(found);
  if (store) CertCloseStore(store, 0);
  if (!found) *error = "the machine root store does not hold the certificate after adding it";
  return found != nullptr;
}

bool DistrustRoot(const std::string& der, std::string* error) {
  HCERTSTORE store = OpenMachineRoot();
  if (!store) {
    *error = Failure("opening the machine root store");
    return false;
  }
  // Deleting frees the context it is given.
  while (PCCERT_CONTEXT found = FindIn(store, der)) {
    // The context is gone even when deleting fails, so the error branch closes the store and frees
    // nothing else.
    if (!CertDeleteCertificateFromStore(found)) {
      *error = Failure("deleting the certificate");
      CertCloseStore(store, 0);
      return false;
    }
  }
  CertCloseStore(store, 0);
  return true;
}

}  // namespace signcheck_test
