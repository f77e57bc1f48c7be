// Authenticode verification of PE32 and PE32+ files on OpenSSL: the stand-in for
// what WinVerifyTrust, its provider data and CertNameToStrW answer on Windows.
//
// A file passes when its primary signature (index 0) or the nested signature it
// names (index 1 and up, the unauthenticated attribute 1.3.6.1.4.1.311.2.4.1 of
// the primary signer) is a PKCS#7 SignedData over an SpcIndirectDataContent
// whose digest equals the file's Authenticode image digest, when the signer's
// signature over its authenticated attributes verifies and their message digest
// matches the content, and when the signer chains to a trust anchor of OpenSSL's
// default verify paths (SSL_CERT_FILE / SSL_CERT_DIR choose them) with code
// signing allowed along the chain. Revocation is not checked.
//
// As strict as WinVerifyTrust with its certificate padding check: the
// certificate table must consist of well-formed entries (revision 2, PKCS#7
// SignedData followed by nothing but zero padding) that fill it exactly, each
// rounded up to 8 bytes; only the first entry is the signature. Chains holding
// an RSA key below 1024 bits, or a certificate signed with MD5 (MD2, MD4), are
// refused; a self-signed trust anchor's own signature is not relied upon and is
// exempt from the digest rule.
//
// Timestamps: a signer's first timestamp, an Authenticode countersignature
// (1.2.840.113549.1.9.6) or an RFC 3161 token (1.3.6.1.4.1.311.3.3.1) among its
// unauthenticated attributes, must verify: its signature and message digest, its
// digest of the signer's signature value, a time not later than now, and a
// chain to a trust anchor allowing timestamping, valid at that time. The
// signer's chain is then checked at the timestamp's time instead of now, so a
// certificate that has expired since still passes. A timestamp that does not
// verify refuses the signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// WinVerifyTrust results (HRESULT values); 0 is success.
enum TrustStatus : int32_t {
  kTrustOk = 0,
  kTrustSubjectFormUnknown = static_cast<int32_t>(0x800B0003),  // not a PE image
  kTrustNoSignature = static_cast<int32_t>(0x800B0100),         // no (such) signature
  kTrustBadDigest = static_cast<int32_t>(0x80096010),           // digest mismatch or bad signature
  kTrustBadSignatureFormat = static_cast<int32_t>(0x80096011),  // malformed certificate table or PKCS#7
  kTrustNoSignerCertificate = static_cast<int32_t>(0x80096002),
  kTrustCertExpired = static_cast<int32_t>(0x800B0101),
  kTrustCertChaining = static_cast<int32_t>(0x800B010A),        // no chain to an anchor
  kTrustCertWrongUsage = static_cast<int32_t>(0x800B0110),
  kTrustCertSignature = static_cast<int32_t>(0x80096004),       // a certificate's signature is bad
  kTrustBasicConstraints = static_cast<int32_t>(0x80096019),
  kTrustCertUntrusted = static_cast<int32_t>(0x800B0109),       // chain errors otherwise
  kTrustFileUnreadable = static_cast<int32_t>(0x80092003),
  kTrustTimeStamp = static_cast<int32_t>(0x80096005),           // a timestamp does not verify
};

// Per-certificate error bits of a chain element (CERT_TRUST_STATUS dwErrorStatus).
enum ChainErrorBits : uint32_t {
  kChainIsNotTimeValid = 0x00000001,
  kChainIsNotSignatureValid = 0x00000008,
  kChainIsNotValidForUsage = 0x00000010,
  kChainIsUntrustedRoot = 0x00000020,
  kChainIsCyclic = 0x00000080,
  kChainInvalidExtension = 0x00000100,
  kChainInvalidPolicyConstraints = 0x00000200,
  kChainInvalidBasicConstraints = 0x00000400,
  kChainInvalidNameConstraints = 0x00000800,
  kChainIsPartialChain = 0x00010000,
  kChainHasWeakSignature = 0x00100000,  // with kChainIsNotSignatureValid: short RSA key or MD5
};

struct ChainElement {
  std::vector<uint8_t> certificate;  // DER
  uint32_t error_status = 0;         // ChainErrorBits
};

// A signer's timestamp that verified: its time (seconds since 1970, UTC) and
// the timestamping authority's certificate (DER).
struct Timestamp {
  int64_t time = 0;
  std::vector<uint8_t> authority;
};

struct AuthenticodeVerdict {
  int32_t status = kTrustNoSignature;  // TrustStatus
  // Nested signatures beside the primary one (0 when the file has none or
  // cannot be read as a signed image).
  uint32_t secondary_count = 0;
  // Whether a signer certificate was found for the selected signature; then
  // `chain` holds the signer's chain, the signing certificate first (at least
  // that certificate, even when no anchor was reached).
  bool has_signer = false;
  std::vector<ChainElement> chain;
  // The selected signature's timestamp, when it has one that verified.
  std::optional<Timestamp> timestamp;
};

// Verifies signature `index` (0 the primary signature, 1..secondary_count the
// nested ones) of the PE image in `data`. Never reads outside the buffer.
AuthenticodeVerdict VerifyAuthenticodeImage(const uint8_t* data, size_t size, uint32_t index);

// The same for a file; kTrustFileUnreadable when it cannot be read.
AuthenticodeVerdict VerifyAuthenticodeFile(const std::string& path, uint32_t index);

// The subject of a DER certificate in the simple-name form of CertNameToStrW
// with CERT_SIMPLE_NAME_STR: the attribute values in encoded order without their
// types, relative names joined by ", " and the values of one multi-valued name
// by " + ", a value quoted with '"' (inner quotes doubled) when it holds one of
// ,+="<>#; or a line break or starts or ends with a blank. Nothing when the
// certificate or a value cannot be decoded.
std::optional<std::u16string> CertificateSimpleName(const std::vector<uint8_t>& certificate);

}  // namespace platform
