#include "platform/authenticode.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <span>

#include "platform/pe_image.h"
#include "platform/text.h"

namespace platform {
namespace {

// Object identifiers of Authenticode.
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kSpcPeImageDataOid[] = "1.3.6.1.4.1.311.2.1.15";
constexpr char kSpcNestedSignatureOid[] = "1.3.6.1.4.1.311.2.4.1";

// WIN_CERTIFICATE header: dwLength, wRevision, wCertificateType.
constexpr size_t kWinCertificateHeader = 8;
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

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
  std::span<const uint8_t> pkcs7;  // the first WIN_CERTIFICATE's content
};

// Locates the certificate table and the hashed ranges. The table must lie
// after the headers and end at the end of the file, as signing tools write it;
// anything else cannot be a signature the digest covers correctly.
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

  const uint32_t length = ReadLe32(p + start);
  if (length < kWinCertificateHeader || length > table->size) return kTrustBadSignatureFormat;
  if (ReadLe16(p + start + 4) != kWinCertRevision2 || ReadLe16(p + start + 6) != kWinCertTypePkcsSignedData) {
    return kTrustBadSignatureFormat;
  }
  out->pkcs7 = data.subspan(start + kWinCertificateHeader, length - kWinCertificateHeader);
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

// Verifies the signer's signature over its authenticated attributes, and that
// those attributes name the indirect data and carry its digest.
bool VerifySignerInfo(PKCS7_SIGNER_INFO* si, X509* signer, const IndirectData& indirect) {
  const ASN1_OBJECT* digest_oid = nullptr;
  X509_ALGOR_get0(&digest_oid, nullptr, nullptr, si->digest_alg);
  const EVP_MD* md = DigestOf(digest_oid);
  if (!md || !si->auth_attr || sk_X509_ATTRIBUTE_num(si->auth_attr) <= 0) return false;

  ASN1_TYPE* content_type = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
  if (!content_type || content_type->type != V_ASN1_OBJECT ||
      !ObjectIs(content_type->value.object, kSpcIndirectDataOid)) {
    return false;
  }
  ASN1_OCTET_STRING* message_digest = PKCS7_digest_from_attributes(si->auth_attr);
  std::vector<uint8_t> content_digest;
  if (!message_digest || !Digest(md, indirect.content, size_t(indirect.content_size), &content_digest) ||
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

// Whether a certificate allows code signing: no extended key usage at all,
// code signing, or (for an issuer) any purpose.
bool AllowsCodeSigning(X509* cert, bool issuer) {
  if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE)) return true;
  const uint32_t usage = X509_get_extended_key_usage(cert);
  return (usage & XKU_CODE_SIGN) || (issuer && (usage & XKU_ANYEKU));
}

std::vector<uint8_t> Der(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  OpenSslBytes owner(der);
  if (n <= 0) return {};
  return std::vector<uint8_t>(der, der + n);
}

// Builds the signer's chain to a trust anchor of the default verify paths.
int32_t VerifyChain(X509* signer, STACK_OF(X509) * untrusted, AuthenticodeVerdict* verdict) {
  verdict->has_signer = true;
  verdict->chain.clear();
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_set_default_paths(store.get()) != 1) return kTrustCertUntrusted;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted) != 1) return kTrustCertUntrusted;
  ChainErrors errors;
  X509_STORE_CTX_set_app_data(ctx.get(), &errors);
  X509_STORE_CTX_set_verify_cb(ctx.get(), RecordVerifyError);
  const int verified = X509_verify_cert(ctx.get());

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  const int count = chain ? sk_X509_num(chain) : 0;
  for (int i = 0; i < count; ++i) {
    X509* cert = sk_X509_value(chain, i);
    ChainElement element;
    element.certificate = Der(cert);
    if (size_t(i) < errors.bits.size()) element.error_status = errors.bits[size_t(i)];
    if (!AllowsCodeSigning(cert, i > 0)) {
      element.error_status |= kChainIsNotValidForUsage;
      if (errors.status == kTrustOk) errors.status = kTrustCertWrongUsage;
    }
    verdict->chain.push_back(std::move(element));
  }
  if (count == 0) {
    ChainElement element;
    element.certificate = Der(signer);
    element.error_status = kChainIsPartialChain;
    verdict->chain.push_back(std::move(element));
    return kTrustCertChaining;
  }
  if (verified != 1 && errors.status == kTrustOk) return kTrustCertUntrusted;
  return errors.status;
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
  X509* signer =
      certs ? X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer, si->issuer_and_serial->serial)
            : nullptr;
  if (!signer) return kTrustNoSignerCertificate;

  if (!VerifySignerInfo(si, signer, indirect)) return kTrustBadDigest;
  std::vector<uint8_t> digest;
  if (!ImageDigest(image, indirect.md, &digest)) return kTrustBadDigest;
  if (!EqualBytes(digest, indirect.digest.data(), int(indirect.digest.size()))) return kTrustBadDigest;
  return VerifyChain(signer, certs, verdict);
}

Pkcs7Ptr ParsePkcs7(const unsigned char* der, long size) {
  if (size <= 0) return nullptr;
  const unsigned char* p = der;
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, size));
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

// A read-only mapping of a whole file.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = size_t(st.st_size);
      ok_ = true;
      if (size_ > 0) {
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
          ok_ = false;
          size_ = 0;
        } else {
          data_ = static_cast<const uint8_t*>(p);
        }
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return ok_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  bool ok_ = false;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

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

  Pkcs7Ptr primary = ParsePkcs7(image.pkcs7.data(), long(image.pkcs7.size()));
  if (!primary) {
    verdict.status = kTrustBadSignatureFormat;
    return verdict;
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
  MappedFile file(path);
  if (!file.ok()) {
    AuthenticodeVerdict verdict;
    verdict.status = kTrustFileUnreadable;
    return verdict;
  }
  return VerifyAuthenticodeImage(file.data(), file.size(), index);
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
