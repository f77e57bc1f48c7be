#include "platform/authenticode.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/pe_image.h"
#include "platform/text.h"

namespace platform {
namespace {

// Object identifiers of Authenticode.
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kSpcPeImageDataOid[] = "1.3.6.1.4.1.311.2.1.15";
constexpr char kSpcNestedSignatureOid[] = "1.3.6.1.4.1.311.2.4.1";
// Timestamps among a signer's unauthenticated attributes: the Authenticode
// countersignature (a SignerInfo) and an RFC 3161 token (a SignedData over
// TSTInfo).
constexpr char kCountersignatureOid[] = "1.2.840.113549.1.9.6";
constexpr char kRfc3161TimestampOid[] = "1.3.6.1.4.1.311.3.3.1";
constexpr char kTstInfoOid[] = "1.2.840.113549.1.9.16.1.4";

// WIN_CERTIFICATE header: dwLength, wRevision, wCertificateType.
constexpr size_t kWinCertificateHeader = 8;
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, Deleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
struct CertStackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslFree>;

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t ReadLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool ObjectIs(const ASN1_OBJECT* object, const char* oid) {
  ObjectPtr expected(OBJ_txt2obj(oid, 1));
  return object && expected && OBJ_cmp(object, expected.get()) == 0;
}

// The digests a signature may use; MD5 and unknown algorithms are refused.
const EVP_MD* DigestOf(const ASN1_OBJECT* algorithm) {
  switch (OBJ_obj2nid(algorithm)) {
    case NID_sha1:
      return EVP_sha1();
    case NID_sha256:
      return EVP_sha256();
    case NID_sha384:
      return EVP_sha384();
    case NID_sha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// The parts of a signed image the digest and the signatures are about.
struct SignedImage {
  std::span<const uint8_t> data;
  // Hashed ranges: all of the file but the checksum, the certificate-table
  // entry and the certificate table.
  std::span<const uint8_t> hashed[3];
  // The content of each WIN_CERTIFICATE of the table, in order; the first is
  // the signature.
  std::vector<std::span<const uint8_t>> entries;
};

// Locates the certificate table and the hashed ranges. The table must lie
// after the headers and end at the end of the file, as signing tools write it;
// anything else cannot be a signature the digest covers correctly. The table
// is outside the digest, so nothing in it may go unchecked: it must be filled
// exactly by WIN_CERTIFICATE entries of revision 2 holding PKCS#7 SignedData,
// each length rounded up to 8 to reach the next, and what lies between an
// entry's end and the next must be zero.
int32_t LocateSignature(std::span<const uint8_t> data, SignedImage* out) {
  std::optional<PeImage> image = PeImage::Parse(data);
  if (!image) return kTrustSubjectFormUnknown;
  std::optional<size_t> entry_offset = image->certificate_entry_offset();
  std::optional<PeDataDirectory> table = image->certificate_table();
  if (!entry_offset || !table || table->size == 0 || table->address == 0) return kTrustNoSignature;

  const uint64_t size = data.size();
  const uint64_t checksum = image->checksum_offset();
  const uint64_t entry = *entry_offset;
  const uint64_t start = table->address;
  const uint64_t end = start + table->size;
  if (checksum + 4 > entry || entry + 8 > size || start < image->section_table_end() || start < entry + 8 ||
      end != size || table->size < kWinCertificateHeader) {
    return kTrustBadSignatureFormat;
  }
  const uint8_t* p = data.data();
  out->data = data;
  out->hashed[0] = data.subspan(0, checksum);
  out->hashed[1] = data.subspan(checksum + 4, entry - checksum - 4);
  out->hashed[2] = data.subspan(entry + 8, start - entry - 8);

  for (uint64_t at = start; at < end;) {
    if (end - at < kWinCertificateHeader) return kTrustBadSignatureFormat;
    const uint64_t length = ReadLe32(p + at);
    if (length < kWinCertificateHeader || length > end - at) return kTrustBadSignatureFormat;
    if (ReadLe16(p + at + 4) != kWinCertRevision2 || ReadLe16(p + at + 6) != kWinCertTypePkcsSignedData) {
      return kTrustBadSignatureFormat;
    }
    out->entries.push_back(data.subspan(at + kWinCertificateHeader, length - kWinCertificateHeader));
    const uint64_t next = at + ((length + 7) & ~uint64_t(7));
    if (next > end) return kTrustBadSignatureFormat;
    if (std::any_of(p + at + length, p + next, [](uint8_t b) { return b != 0; })) return kTrustBadSignatureFormat;
    at = next;
  }
  return kTrustOk;
}

bool ImageDigest(const SignedImage& image, const EVP_MD* md, std::vector<uint8_t>* out) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  for (const auto& range : image.hashed) {
    if (!range.empty() && EVP_DigestUpdate(ctx.get(), range.data(), range.size()) != 1) return false;
  }
  unsigned int n = 0;
  out->resize(EVP_MAX_MD_SIZE);
  if (EVP_DigestFinal_ex(ctx.get(), out->data(), &n) != 1) return false;
  out->resize(n);
  return true;
}

bool Digest(const EVP_MD* md, const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  unsigned int n = 0;
  out->resize(EVP_MAX_MD_SIZE);
  if (EVP_Digest(data, size, out->data(), &n, md, nullptr) != 1) return false;
  out->resize(n);
  return true;
}

bool EqualBytes(const std::vector<uint8_t>& a, const unsigned char* b, int b_size) {
  return b && b_size >= 0 && a.size() == size_t(b_size) && std::memcmp(a.data(), b, a.size()) == 0;
}

// Reads one DER header at `p` (at most `size` bytes); on success `content`
// and `content_size` name the element's content, which lies inside the input.
bool ReadDerHeader(const unsigned char* p, long size, int expected_tag, const unsigned char** content,
                   long* content_size) {
  const unsigned char* q = p;
  long length = 0;
  int tag = 0, cls = 0;
  int ret = ASN1_get_object(&q, &length, &tag, &cls, size);
  if ((ret & 0x80) || ret != V_ASN1_CONSTRUCTED || tag != expected_tag || cls != V_ASN1_UNIVERSAL) return false;
  if (length > size - (q - p)) return false;
  *content = q;
  *content_size = length;
  return true;
}

// The SpcIndirectDataContent of a SignedData: the content octets the message
// digest covers, and the image digest with its algorithm.
struct IndirectData {
  const unsigned char* content = nullptr;
  long content_size = 0;
  const EVP_MD* md = nullptr;
  std::vector<uint8_t> digest;
};

bool ParseIndirectData(PKCS7* p7, IndirectData* out) {
  PKCS7* contents = p7->d.sign->contents;
  if (!contents || !ObjectIs(contents->type, kSpcIndirectDataOid)) return false;
  const ASN1_TYPE* other = contents->d.other;
  if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence) return false;
  const unsigned char* der = other->value.sequence->data;
  const long der_size = other->value.sequence->length;
  if (!ReadDerHeader(der, der_size, V_ASN1_SEQUENCE, &out->content, &out->content_size)) return false;

  // data: SpcAttributeTypeAndOptionalValue { type OBJECT IDENTIFIER, value ANY }
  const unsigned char* attribute = nullptr;
  long attribute_size = 0;
  if (!ReadDerHeader(out->content, out->content_size, V_ASN1_SEQUENCE, &attribute, &attribute_size)) return false;
  const unsigned char* q = attribute;
  ObjectPtr type(d2i_ASN1_OBJECT(nullptr, &q, attribute_size));
  if (!type || !ObjectIs(type.get(), kSpcPeImageDataOid)) return false;

  // messageDigest: DigestInfo, right after the attribute.
  const unsigned char* digest_info = attribute + attribute_size;
  const long rest = out->content_size - (digest_info - out->content);
  q = digest_info;
  X509SigPtr sig(d2i_X509_SIG(nullptr, &q, rest));
  if (!sig) return false;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &digest);
  const ASN1_OBJECT* algorithm_oid = nullptr;
  X509_ALGOR_get0(&algorithm_oid, nullptr, nullptr, algorithm);
  out->md = DigestOf(algorithm_oid);
  if (!out->md || !digest) return false;
  out->digest.assign(digest->data, digest->data + digest->length);
  return true;
}

// Verifies a signer's signature over its authenticated attributes, that their
// message digest is that of `content`, and, with `content_type`, that their
// content type is that object.
bool VerifySignedAttributes(PKCS7_SIGNER_INFO* si, X509* signer, const char* content_type,
                            std::span<const unsigned char> content) {
  const ASN1_OBJECT* digest_oid = nullptr;
  X509_ALGOR_get0(&digest_oid, nullptr, nullptr, si->digest_alg);
  const EVP_MD* md = DigestOf(digest_oid);
  if (!md || !si->auth_attr || sk_X509_ATTRIBUTE_num(si->auth_attr) <= 0) return false;

  if (content_type) {
    ASN1_TYPE* type = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
    if (!type || type->type != V_ASN1_OBJECT || !ObjectIs(type->value.object, content_type)) return false;
  }
  ASN1_OCTET_STRING* message_digest = PKCS7_digest_from_attributes(si->auth_attr);
  std::vector<uint8_t> content_digest;
  if (!message_digest || !Digest(md, content.data(), content.size(), &content_digest) ||
      !EqualBytes(content_digest, message_digest->data, message_digest->length)) {
    return false;
  }

  unsigned char* encoded = nullptr;
  int encoded_size =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &encoded, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  OpenSslBytes encoded_owner(encoded);
  if (encoded_size <= 0 || !si->enc_digest) return false;
  EVP_PKEY* key = X509_get0_pubkey(signer);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), si->enc_digest->data, size_t(si->enc_digest->length), encoded,
                          size_t(encoded_size)) == 1;
}

// Error bits gathered per chain depth while OpenSSL builds the chain.
struct ChainErrors {
  std::vector<uint32_t> bits;
  int32_t status = kTrustOk;
};

void MapVerifyError(int error, uint32_t* bits, int32_t* status) {
  switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      *bits |= kChainIsNotTimeValid;
      *status = kTrustCertExpired;
      break;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      *bits |= kChainIsNotSignatureValid;
      *status = kTrustCertSignature;
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      *bits |= kChainIsPartialChain;
      *status = kTrustCertChaining;
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      *bits |= kChainIsUntrustedRoot;
      *status = kTrustCertUntrusted;
      break;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      *bits |= kChainInvalidBasicConstraints;
      *status = kTrustBasicConstraints;
      break;
    case X509_V_ERR_INVALID_PURPOSE:
      *bits |= kChainIsNotValidForUsage;
      *status = kTrustCertWrongUsage;
      break;
    case X509_V_ERR_NO_EXPLICIT_POLICY:
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
      *bits |= kChainInvalidPolicyConstraints;
      *status = kTrustCertUntrusted;
      break;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
      *bits |= kChainInvalidNameConstraints;
      *status = kTrustCertUntrusted;
      break;
    default:
      *bits |= kChainInvalidExtension;
      *status = kTrustCertUntrusted;
      break;
  }
}

int RecordVerifyError(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  auto* errors = static_cast<ChainErrors*>(X509_STORE_CTX_get_app_data(ctx));
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  if (errors && depth >= 0) {
    if (errors->bits.size() <= size_t(depth)) errors->bits.resize(size_t(depth) + 1, 0);
    MapVerifyError(X509_STORE_CTX_get_error(ctx), &errors->bits[size_t(depth)], &errors->status);
  }
  // Go on, so the whole chain is built and each certificate gets its status.
  return 1;
}

// What a chain must allow its end certificate to do.
enum class Usage { kCodeSigning, kTimestamping };

// Whether a certificate allows the usage: no extended key usage at all, that
// usage, or (for an issuer) any purpose.
bool AllowsUsage(X509* cert, bool issuer, Usage usage) {
  if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE)) return true;
  const uint32_t allowed = X509_get_extended_key_usage(cert);
  const uint32_t wanted = usage == Usage::kCodeSigning ? XKU_CODE_SIGN : XKU_TIMESTAMP;
  return (allowed & wanted) || (issuer && (allowed & XKU_ANYEKU));
}

// Whether a chain certificate is too weak for code signing: an RSA key below
// 1024 bits, or a signature with MD5, MD4 or MD2. The signature of a
// self-signed anchor is not relied upon, so its digest does not count.
bool IsWeak(X509* cert, bool anchor) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const int type = key ? EVP_PKEY_get_base_id(key) : NID_undef;
  if ((type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS) && EVP_PKEY_get_bits(key) < 1024) return true;
  if (anchor && (X509_get_extension_flags(cert) & EXFLAG_SS)) return false;
  int digest = NID_undef;
  if (!OBJ_find_sigid_algs(X509_get_signature_nid(cert), &digest, nullptr)) return false;
  return digest == NID_md5 || digest == NID_md4 || digest == NID_md2;
}

std::vector<uint8_t> Der(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  OpenSslBytes owner(der);
  if (n <= 0) return {};
  return std::vector<uint8_t>(der, der + n);
}

// Builds the chain of `cert` to a trust anchor of the default verify paths, as
// of `at` (now when not given), and checks it for `usage` and weak keys and
// digests. `chain` receives the chain, `cert` first (at least that
// certificate, even when no anchor was reached), with each element's errors.
int32_t BuildChain(X509* cert, STACK_OF(X509) * untrusted, Usage usage, std::optional<time_t> at,
                   std::vector<ChainElement>* chain_out) {
  chain_out->clear();
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_set_default_paths(store.get()) != 1) return kTrustCertUntrusted;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted) != 1) return kTrustCertUntrusted;
  if (at) X509_STORE_CTX_set_time(ctx.get(), 0, *at);
  ChainErrors errors;
  X509_STORE_CTX_set_app_data(ctx.get(), &errors);
  X509_STORE_CTX_set_verify_cb(ctx.get(), RecordVerifyError);
  const int verified = X509_verify_cert(ctx.get());

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  const int count = chain ? sk_X509_num(chain) : 0;
  for (int i = 0; i < count; ++i) {
    X509* element_cert = sk_X509_value(chain, i);
    ChainElement element;
    element.certificate = Der(element_cert);
    if (size_t(i) < errors.bits.size()) element.error_status = errors.bits[size_t(i)];
    if (!AllowsUsage(element_cert, i > 0, usage)) {
      element.error_status |= kChainIsNotValidForUsage;
      if (errors.status == kTrustOk) errors.status = kTrustCertWrongUsage;
    }
    if (IsWeak(element_cert, i == count - 1)) {
      element.error_status |= kChainIsNotSignatureValid | kChainHasWeakSignature;
      if (errors.status == kTrustOk) errors.status = kTrustCertSignature;
    }
    chain_out->push_back(std::move(element));
  }
  if (count == 0) {
    ChainElement element;
    element.certificate = Der(cert);
    element.error_status = kChainIsPartialChain;
    chain_out->push_back(std::move(element));
    return kTrustCertChaining;
  }
  if (verified != 1 && errors.status == kTrustOk) return kTrustCertUntrusted;
  return errors.status;
}

// A certificate of `certs` by issuer and serial number.
X509* FindCertificate(STACK_OF(X509) * certs, const PKCS7_SIGNER_INFO* si) {
  if (!certs || !si->issuer_and_serial) return nullptr;
  return X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer, si->issuer_and_serial->serial);
}

std::optional<time_t> TimeOf(const ASN1_TIME* time) {
  struct tm tm {};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  return timegm(&tm);
}

// The bytes of a signer's signature value, which its timestamps are over.
std::span<const unsigned char> SignatureValue(const PKCS7_SIGNER_INFO* si) {
  if (!si->enc_digest || si->enc_digest->length <= 0) return {};
  return {si->enc_digest->data, size_t(si->enc_digest->length)};
}

// A timestamp's time and authority, when it is a time that has passed and the
// authority's chain is trusted for timestamping at that time.
std::optional<Timestamp> AcceptedTime(std::optional<time_t> time, X509* authority, STACK_OF(X509) * untrusted) {
  if (!time || *time > std::time(nullptr)) return std::nullopt;
  std::vector<ChainElement> chain;
  if (BuildChain(authority, untrusted, Usage::kTimestamping, *time, &chain) != kTrustOk) return std::nullopt;
  return Timestamp{int64_t(*time), Der(authority)};
}

// An Authenticode countersignature: a SignerInfo of the timestamping authority
// whose authenticated attributes hold the signing time and the digest of the
// signature value; the authority's certificate is among the signature's.
std::optional<Timestamp> VerifyCountersignature(PKCS7* p7, const PKCS7_SIGNER_INFO* si,
                                             std::span<const unsigned char> der) {
  const unsigned char* p = der.data();
  SignerInfoPtr counter(d2i_PKCS7_SIGNER_INFO(nullptr, &p, long(der.size())));
  if (!counter) return std::nullopt;
  X509* authority = FindCertificate(p7->d.sign->cert, counter.get());
  if (!authority || !VerifySignedAttributes(counter.get(), authority, nullptr, SignatureValue(si))) {
    return std::nullopt;
  }
  const ASN1_TYPE* signing_time = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
  if (!signing_time || (signing_time->type != V_ASN1_UTCTIME && signing_time->type != V_ASN1_GENERALIZEDTIME)) {
    return std::nullopt;
  }
  return AcceptedTime(TimeOf(signing_time->value.asn1_string), authority, p7->d.sign->cert);
}

// An RFC 3161 timestamp token: a SignedData over a TSTInfo whose message
// imprint is the digest of the signature value. The authority's certificate
// is among the token's or the signature's certificates.
std::optional<Timestamp> VerifyTimestampToken(PKCS7* p7, const PKCS7_SIGNER_INFO* si,
                                           std::span<const unsigned char> der) {
  const unsigned char* p = der.data();
  Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, long(der.size())));
  if (!token || !PKCS7_type_is_signed(token.get()) || !token->d.sign) return std::nullopt;
  PKCS7* contents = token->d.sign->contents;
  if (!contents || !ObjectIs(contents->type, kTstInfoOid) || !contents->d.other ||
      contents->d.other->type != V_ASN1_OCTET_STRING || !contents->d.other->value.octet_string) {
    return std::nullopt;
  }
  const ASN1_OCTET_STRING* tst_der = contents->d.other->value.octet_string;
  const std::span<const unsigned char> tst_bytes(tst_der->data, size_t(std::max(tst_der->length, 0)));
  p = tst_bytes.data();
  TstInfoPtr tst(d2i_TS_TST_INFO(nullptr, &p, long(tst_bytes.size())));
  if (!tst) return std::nullopt;

  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token.get());
  if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return std::nullopt;
  PKCS7_SIGNER_INFO* token_si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  CertStackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return std::nullopt;
  for (STACK_OF(X509)* certs : {token->d.sign->cert, p7->d.sign->cert}) {
    for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
      if (!sk_X509_push(untrusted.get(), sk_X509_value(certs, i))) return std::nullopt;
    }
  }
  X509* authority = FindCertificate(untrusted.get(), token_si);
  if (!authority || !VerifySignedAttributes(token_si, authority, kTstInfoOid, tst_bytes)) return std::nullopt;

  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
  const X509_ALGOR* algorithm = imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
  const ASN1_OCTET_STRING* imprinted = imprint ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
  if (!algorithm || !imprinted) return std::nullopt;
  const ASN1_OBJECT* algorithm_oid = nullptr;
  X509_ALGOR_get0(&algorithm_oid, nullptr, nullptr, algorithm);
  const EVP_MD* md = DigestOf(algorithm_oid);
  const std::span<const unsigned char> value = SignatureValue(si);
  std::vector<uint8_t> digest;
  if (!md || !Digest(md, value.data(), value.size(), &digest) ||
      !EqualBytes(digest, imprinted->data, imprinted->length)) {
    return std::nullopt;
  }
  return AcceptedTime(TimeOf(TS_TST_INFO_get_time(tst.get())), authority, untrusted.get());
}

// The signer's first timestamp of either kind: kTrustOk with `time` empty
// when there is none, kTrustOk with its time and authority when it verifies,
// kTrustTimeStamp when it does not.
int32_t VerifyTimestamp(PKCS7* p7, const PKCS7_SIGNER_INFO* si, std::optional<Timestamp>* time) {
  time->reset();
  for (int i = 0; si->unauth_attr && i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attribute);
    const bool countersignature = ObjectIs(type, kCountersignatureOid);
    if (!countersignature && !ObjectIs(type, kRfc3161TimestampOid)) continue;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence ||
        value->value.sequence->length <= 0) {
      return kTrustTimeStamp;
    }
    const std::span<const unsigned char> der(value->value.sequence->data, size_t(value->value.sequence->length));
    *time = countersignature ? VerifyCountersignature(p7, si, der) : VerifyTimestampToken(p7, si, der);
    return *time ? kTrustOk : kTrustTimeStamp;
  }
  return kTrustOk;
}

// Verifies one SignedData against the image.
int32_t VerifySignedData(PKCS7* p7, const SignedImage& image, AuthenticodeVerdict* verdict) {
  if (!PKCS7_type_is_signed(p7) || !p7->d.sign) return kTrustBadSignatureFormat;
  IndirectData indirect;
  if (!ParseIndirectData(p7, &indirect)) return kTrustBadSignatureFormat;

  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return kTrustBadSignatureFormat;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  if (!si || !si->issuer_and_serial) return kTrustBadSignatureFormat;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  X509* signer = FindCertificate(certs, si);
  if (!signer) return kTrustNoSignerCertificate;

  if (!VerifySignedAttributes(si, signer, kSpcIndirectDataOid,
                              std::span<const unsigned char>(indirect.content, size_t(indirect.content_size)))) {
    return kTrustBadDigest;
  }
  std::vector<uint8_t> digest;
  if (!ImageDigest(image, indirect.md, &digest)) return kTrustBadDigest;
  if (!EqualBytes(digest, indirect.digest.data(), int(indirect.digest.size()))) return kTrustBadDigest;

  const int32_t timestamp = VerifyTimestamp(p7, si, &verdict->timestamp);
  if (timestamp != kTrustOk) return timestamp;
  verdict->has_signer = true;
  std::optional<time_t> signed_at;
  if (verdict->timestamp) signed_at = time_t(verdict->timestamp->time);
  return BuildChain(signer, certs, Usage::kCodeSigning, signed_at, &verdict->chain);
}

Pkcs7Ptr ParsePkcs7(const unsigned char* der, long size) {
  if (size <= 0) return nullptr;
  const unsigned char* p = der;
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, size));
}

// The PKCS#7 SignedData of a certificate-table entry, when the entry holds
// one and nothing after it but zero padding.
Pkcs7Ptr ParseTableEntry(std::span<const uint8_t> entry) {
  if (entry.empty()) return nullptr;
  const unsigned char* p = entry.data();
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, long(entry.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) ||
      std::any_of(p, entry.data() + entry.size(), [](uint8_t b) { return b != 0; })) {
    return nullptr;
  }
  return p7;
}

// The DER of each nested signature in the primary signer's unauthenticated
// attributes, in order.
std::vector<std::span<const unsigned char>> NestedSignatures(PKCS7* primary) {
  std::vector<std::span<const unsigned char>> nested;
  if (!PKCS7_type_is_signed(primary) || !primary->d.sign) return nested;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(primary);
  PKCS7_SIGNER_INFO* si = signers && sk_PKCS7_SIGNER_INFO_num(signers) > 0 ? sk_PKCS7_SIGNER_INFO_value(signers, 0)
                                                                            : nullptr;
  if (!si || !si->unauth_attr) return nested;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->unauth_attr); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    if (!ObjectIs(X509_ATTRIBUTE_get0_object(attribute), kSpcNestedSignatureOid)) continue;
    for (int v = 0; v < X509_ATTRIBUTE_count(attribute); ++v) {
      const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, v);
      if (value && value->type == V_ASN1_SEQUENCE && value->value.sequence) {
        nested.emplace_back(value->value.sequence->data, size_t(value->value.sequence->length));
      } else {
        nested.emplace_back();
      }
    }
  }
  return nested;
}

// The whole file, read into memory. A file that another process truncates or
// rewrites meanwhile gives a verdict on the bytes read; a mapping of it would
// fault on its pages past the new end and end the process.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes.emplace();
    bytes->reserve(size_t(st.st_size));
    uint8_t block[65536];
    while (true) {
      ssize_t n = read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        bytes.reset();
        break;
      }
      if (n == 0) break;
      bytes->insert(bytes->end(), block, block + n);
    }
  }
  close(fd);
  return bytes;
}

bool NeedsQuoting(const std::string& value) {
  if (value.empty()) return false;
  if (value.front() == ' ' || value.back() == ' ') return true;
  return value.find_first_of(",+=\"<>#;\r\n") != std::string::npos;
}

}  // namespace

AuthenticodeVerdict VerifyAuthenticodeImage(const uint8_t* data, size_t size, uint32_t index) {
  AuthenticodeVerdict verdict;
  SignedImage image;
  verdict.status = LocateSignature(std::span<const uint8_t>(data, size), &image);
  if (verdict.status != kTrustOk) return verdict;

  Pkcs7Ptr primary;
  for (const std::span<const uint8_t> entry : image.entries) {
    Pkcs7Ptr p7 = ParseTableEntry(entry);
    if (!p7) {
      verdict.status = kTrustBadSignatureFormat;
      return verdict;
    }
    if (!primary) primary = std::move(p7);
  }
  std::vector<std::span<const unsigned char>> nested = NestedSignatures(primary.get());
  verdict.secondary_count = uint32_t(nested.size());
  if (index == 0) {
    verdict.status = VerifySignedData(primary.get(), image, &verdict);
    return verdict;
  }
  if (index > nested.size()) {
    verdict.status = kTrustNoSignature;
    return verdict;
  }
  const std::span<const unsigned char> der = nested[index - 1];
  Pkcs7Ptr secondary = ParsePkcs7(der.data(), long(der.size()));
  verdict.status = secondary ? VerifySignedData(secondary.get(), image, &verdict) : kTrustBadSignatureFormat;
  return verdict;
}

AuthenticodeVerdict VerifyAuthenticodeFile(const std::string& path, uint32_t index) {
  std::optional<std::vector<uint8_t>> file = ReadWholeFile(path);
  if (!file) {
    AuthenticodeVerdict verdict;
    verdict.status = kTrustFileUnreadable;
    return verdict;
  }
  return VerifyAuthenticodeImage(file->data(), file->size(), index);
}

std::optional<std::u16string> CertificateSimpleName(const std::vector<uint8_t>& certificate) {
  if (certificate.empty() || certificate.size() > size_t(LONG_MAX)) return std::nullopt;
  const unsigned char* p = certificate.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(certificate.size())));
  if (!cert) return std::nullopt;
  const X509_NAME* name = X509_get_subject_name(cert.get());
  if (!name) return std::nullopt;
  std::string text;
  int previous_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    OpenSslBytes owner(utf8);
    if (n < 0) return std::nullopt;
    std::string value(reinterpret_cast<const char*>(utf8), size_t(n));
    if (i > 0) text += X509_NAME_ENTRY_set(entry) == previous_set ? " + " : ", ";
    previous_set = X509_NAME_ENTRY_set(entry);
    if (NeedsQuoting(value)) {
      text += '"';
      for (char c : value) {
        if (c == '"') text += '"';
        text += c;
      }
      text += '"';
    } else {
      text += value;
    }
  }
  return Utf8ToUtf16(text);
}

}  // namespace platform
