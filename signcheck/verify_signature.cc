#include "signcheck/verify_signature.h"

#include <string>

#include "base/file.h"
#include "common/product_key.h"
#include "common/t_path.h"
#include "common/t_str.h"
#include "signcheck/structured_guard.h"

namespace {

// The publisher word the signing certificate's subject must contain.
constexpr char16_t kPublisherWord[] = u"torva";
// Characters of the buffer a subject is rendered into.
constexpr uint32_t kNameBufferSize = 260;

// The request both paths start from: the file, no UI, no revocation checks.
struct Request {
  t_trustFileInfo file;
  t_trustData data;
  t_trustSignatureSettings settings;
  const t_trustApi& prototype;

  Request(const char16_t* path, void* file_handle, const t_trustApi& table) : prototype(table) {
    file.size = kTrustFileInfoSize;
    file.file_path = path;
    file.file_handle = file_handle;
    settings.size = kTrustSignatureSettingsSize;
    data.file = &file;
  }

  // Releases the state of the last verify call. A table that faulted makes
  // no more calls, so a fresh copy releases the state in its place.
  void Close(t_trustApi& api, const t_guid& action) {
    data.state_action = kTrustStateActionClose;
    if (api.faulted()) {
      t_trustApi fresh = prototype;
      fresh.WinVerifyTrust(nullptr, &action, &data);
    } else {
      api.WinVerifyTrust(nullptr, &action, &data);
    }
  }
};

// Steps shared by both paths once the verify call succeeded: provider data,
// signer 0, and the chain test.
int CheckVerifiedSigner(t_trustApi& api, const Request& request) {
  t_trustProviderData* provider = api.ProvDataFromStateData(request.data.state);
  if (!provider) return kSignNoSigner;
  t_trustSigner* signer = api.GetProvSignerFromChain(provider, 0, false, 0);
  if (!signer) return kSignNoSigner;
  return CheckSignerChain(signer, api);
}

// The publisher test on the signing certificate and the trust status of the
// rest of the chain.
int CheckChainOf(const t_trustSigner* signer, t_trustApi& api) {
  const uint32_t length = SignerChainLength(signer);
  if (length < 2) return kSignChainRefused;
  for (uint32_t i = 0; i < length; ++i) {
    t_str name;
    const uint32_t n = api.CertNameToStr(kX509AsnEncoding, SignerChainSubject(signer, i), kCertSimpleNameStr,
                                         name.GetBuffer(kNameBufferSize), kNameBufferSize);
    if (n == 0 || !name.ReleaseBuffer()) return kSignNameNotRendered;
    if (i == 0) {
      if (!FindNoCase(name.Text(), name.Length(), kPublisherWord)) return kSignChainRefused;
      if (!t_path::IsVistaOrLater()) return kSignOk;
      continue;
    }
    uint32_t status = 0;
    // A certificate without a chain element cannot be examined.
    if (!SignerChainErrorStatus(signer, i, &status)) return kSignChainException;
    if (status != 0) return kSignChainRefused;
  }
  return kSignOk;
}

bool ChoosesMultiSignaturePath() {
  static const bool multi = [] {
    t_path::t_osVersion file, product;
    if (!t_path::GetOsVersion(&file, &product)) return UsesMultiSignaturePath(0, 0, 0, 0);
    return UsesMultiSignaturePath(file.major, file.minor, product.major, product.minor);
  }();
  return multi;
}

}  // namespace

bool UsesMultiSignaturePath(uint32_t file_major, uint32_t file_minor, uint32_t product_major,
                            uint32_t product_minor) {
  if (file_major > 6) return true;
  if (file_major < 6) return false;
  if (file_minor >= 3) return true;
  return file_minor == 2 && (product_major >= 10 || (product_major == 6 && product_minor >= 3));
}

int CheckSignerChain(const t_trustSigner* signer, t_trustApi& api) {
  if (!signer) return kSignNoSigner;
  // The chain lives in the trust provider's memory; a fault while reading it
  // refuses the file.
  int code = kSignChainException;
  if (!RunGuarded([&] { code = CheckChainOf(signer, api); })) return kSignChainException;
  return code;
}

int VerifyWithCertAction(const char16_t* path, const t_trustApi& prototype, void* file_handle) {
  t_trustApi api = prototype;
  if (!api.loaded()) return kSignTrustApiMissing;
  Request request(path, file_handle, prototype);
  request.data.size = kTrustDataSizeWithoutSettings;
  request.data.prov_flags = kTrustRevocationCheckNone;
  const t_guid& action = kTrustActionGenericCertVerify;

  if (api.WinVerifyTrust(nullptr, &action, &request.data) != 0) {
    // The failed call's state is released like any other.
    request.Close(api, action);
    return api.faulted() ? kSignTrustFaulted : kSignTrustRejected;
  }
  const int code = CheckVerifiedSigner(api, request);
  request.Close(api, action);
  return api.faulted() ? kSignTrustFaulted : code;
}

int VerifyEachSignature(const char16_t* path, const t_trustApi& prototype, void* file_handle) {
  t_trustApi api = prototype;
  if (!api.loaded()) return kSignTrustApiMissing;
  Request request(path, file_handle, prototype);
  request.data.size = kTrustDataSizeWithSettings;
  request.data.prov_flags = 0;
  request.settings.index = 0;
  request.settings.flags = kTrustVerifySpecific | kTrustGetSecondaryCount;
  request.data.signature_settings = &request.settings;
  const t_guid& action = kTrustActionGenericVerifyV2;

  int code = kSignTrustRejected;
  if (api.WinVerifyTrust(nullptr, &action, &request.data) != 0) {
    request.Close(api, action);
  } else {
    const uint32_t secondary = request.settings.secondary_count;
    for (uint32_t i = 0; i <= secondary; ++i) {
      t_trustApi copy = prototype;
      request.Close(copy, action);
      request.data.state = nullptr;
      request.data.state_action = kTrustStateActionVerify;
      request.settings.index = i;
      if (copy.WinVerifyTrust(nullptr, &action, &request.data) != 0) {
        code = kSignTrustRejected;
      } else {
        code = CheckVerifiedSigner(copy, request);
      }
      request.Close(copy, action);
      if (copy.faulted()) code = kSignTrustFaulted;
      if (code == kSignOk) break;
    }
  }
  return api.faulted() ? kSignTrustFaulted : code;
}

bool NamesFile(const char16_t* path) {
  const std::u16string file = path ? path : u"";
  return !file.empty() && base::PathExists(file) && !base::DirectoryExists(file);
}

int VerifyFileSignature(const char16_t* path, void* file_handle) {
  if (t_path::IsWindows2000() || !IsSignatureCheckRequired()) return kSignOk;
  if (!NamesFile(path)) return kSignNoFile;
  t_trustApi api;
  api.Load();
  return ChoosesMultiSignaturePath() ? VerifyEachSignature(path, api, file_handle)
                                     : VerifyWithCertAction(path, api, file_handle);
}
