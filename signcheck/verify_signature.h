// Authenticode verification of a file with the publisher test on the signer's
// chain. Result codes (0 accepts):
//   0  accepted, or verification switched off
//   1  the path names no file (missing, or a folder)
//   3  the trust functions could not be loaded
//   5  the trust verification rejected the file (unsigned included)
//   6  no provider data, or no signer, for a verified file
//   7  an exception while examining the chain
//   8  a certificate subject could not be rendered
//   9  chain shorter than two certificates, signer subject without the
//      publisher word, or a chain certificate with an error status
//   11 a call through the trust functions raised an exception
#pragma once

#include <cstdint>

#include "signcheck/trust_api.h"

enum : int {
  kSignOk = 0,
  kSignNoFile = 1,
  kSignTrustApiMissing = 3,
  kSignTrustRejected = 5,
  kSignNoSigner = 6,
  kSignChainException = 7,
  kSignNameNotRendered = 8,
  kSignChainRefused = 9,
  kSignTrustFaulted = 11,
};

// Whether `path` names an existing file (a folder does not count).
bool NamesFile(const char16_t* path);

// Verifies the file at `path` unless verification is switched off (Windows
// 2000, or NoCheckSignature set under the product key). With `file_handle`
// (TrustFileHandle of the file open at `path`) the bytes verified are read
// through that handle, so they are those of the file the caller holds.
int VerifyFileSignature(const char16_t* path, void* file_handle = nullptr);

// The single-signature path: the primary signature with the certificate
// verification action. `api` is the table to copy for the call.
int VerifyWithCertAction(const char16_t* path, const t_trustApi& api, void* file_handle = nullptr);

// The multi-signature path: the primary and each nested signature in turn,
// the first that passes accepts the file.
int VerifyEachSignature(const char16_t* path, const t_trustApi& api, void* file_handle = nullptr);

// The publisher and chain test on a verified signer; names are rendered
// through `api`.
int CheckSignerChain(const t_trustSigner* signer, t_trustApi& api);

// Whether a Windows version (the file version's major and minor number and the
// product version's) takes the multi-signature path: Windows 8.1 and later.
bool UsesMultiSignaturePath(uint32_t file_major, uint32_t file_minor, uint32_t product_major,
                            uint32_t product_minor);
