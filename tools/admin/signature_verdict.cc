/*
 * Checks one file's signature, asks the trust functions about it again to collect the details, and
 * renders the result as a single line, terminal text or JSON. ExamineSignature fills a
 * SignatureVerdict in two steps: first the check's code, then, for a path that names a file, the
 * status, chain and timestamp through Examine. The renderers work from that finished value alone
 * and stop after code and meaning while `examined` is false. They share the text helpers, so a
 * status reads the same in each form.
 */
#include "tools/admin/signature_verdict.h"

#include <cstdio>

#include "common/t_str.h"
#include "signcheck/sign_checker.h"
#include "signcheck/structured_guard.h"
#include "signcheck/trust_api.h"
#include "signcheck/verify_signature.h"
#include "platform/text.h"

namespace admin {
namespace {

// One row of a lookup table. kTrustStatuses is matched on the whole value, kChainBits as a mask.
struct Named {
  uint32_t value;
  const char* name;
};

// Stored unsigned, so a signed status has to be cast before it is compared. A value without a row
// is printed as its number.
constexpr Named kTrustStatuses[] = {
    {0x00000000, "ERROR_SUCCESS"},
    {0x80070057, "E_INVALIDARG"},
    {0x80092003, "CRYPT_E_FILE_ERROR"},
    {0x80092026, "CRYPT_E_SECURITY_SETTINGS"},
    {0x80096001, "TRUST_E_SYSTEM_ERROR"},
    {0x80096002, "TRUST_E_NO_SIGNER_CERT"},
    {0x80096003, "TRUST_E_COUNTER_SIGNER"},
    {0x80096004, "TRUST_E_CERT_SIGNATURE"},
    {0x80096005, "TRUST_E_TIME_STAMP"},
    {0x80096010, "TRUST_E_BAD_DIGEST"},
    {0x80096011, "TRUST_E_MALFORMED_SIGNATURE"},
    {0x80096019, "TRUST_E_BASIC_CONSTRAINTS"},
    {0x8009601E, "TRUST_E_FINANCIAL_CRITERIA"},
    {0x800B0001, "TRUST_E_PROVIDER_UNKNOWN"},
    {0x800B0002, "TRUST_E_ACTION_UNKNOWN"},
    {0x800B0003, "TRUST_E_SUBJECT_FORM_UNKNOWN"},
    {0x800B0004, "TRUST_E_SUBJECT_NOT_TRUSTED"},
    {0x800B0100, "TRUST_E_NOSIGNATURE"},
    {0x800B0101, "CERT_E_EXPIRED"},
    {0x800B0102, "CERT_E_VALIDITYPERIODNESTING"},
    {0x800B0103, "CERT_E_ROLE"},
    {0x800B0104, "CERT_E_PATHLENCONST"},
    {0x800B0105, "CERT_E_CRITICAL"},
    {0x800B0106, "CERT_E_PURPOSE"},
    {0x800B0107, "CERT_E_ISSUERCHAINING"},
    {0x800B0108, "CERT_E_MALFORMED"},
    {0x800B0109, "CERT_E_UNTRUSTEDROOT"},
    {0x800B010A, "CERT_E_CHAINING"},
    {0x800B010B, "TRUST_E_FAIL"},
    {0x800B010C, "CERT_E_REVOKED"},
    {0x800B010D, "CERT_E_UNTRUSTEDTESTROOT"},
    {0x800B010E, "CERT_E_REVOCATION_FAILURE"},
    {0x800B010F, "CERT_E_CN_NO_MATCH"},
    {0x800B0110, "CERT_E_WRONG_USAGE"},
    {0x800B0111, "TRUST_E_EXPLICIT_DISTRUST"},
};

// One bit per row. ChainStatusText prints names in this order and sums up bits without a row as
// "other bits".
constexpr Named kChainBits[] = {
    {0x00000001, "CERT_TRUST_IS_NOT_TIME_VALID"},
    {0x00000004, "CERT_TRUST_IS_REVOKED"},
    {0x00000008, "CERT_TRUST_IS_NOT_SIGNATURE_VALID"},
    {0x00000010, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE"},
    {0x00000020, "CERT_TRUST_IS_UNTRUSTED_ROOT"},
    {0x00000040, "CERT_TRUST_REVOCATION_STATUS_UNKNOWN"},
    {0x00000080, "CERT_TRUST_IS_CYCLIC"},
    {0x00000100, "CERT_TRUST_INVALID_EXTENSION"},
    {0x00000200, "CERT_TRUST_INVALID_POLICY_CONSTRAINTS"},
    {0x00000400, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS"},
    {0x00000800, "CERT_TRUST_INVALID_NAME_CONSTRAINTS"},
    {0x00010000, "CERT_TRUST_IS_PARTIAL_CHAIN"},
    {0x00100000, "CERT_TRUST_HAS_WEAK_SIGNATURE"},
};

// Passed to both GetBuffer and CertNameToStr; the two must agree, or the conversion is told of
// more room than was requested.
constexpr uint32_t kNameBufferSize = 260;

std::string Hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

// The simple-name subject of chain certificate `i`; empty when it cannot be rendered.
std::string SubjectOf(t_trustApi& api, const t_trustSigner* signer, uint32_t i) {
  t_str name;
  const uint32_t n = api.CertNameToStr(kX509AsnEncoding, SignerChainSubject(signer, i), kCertSimpleNameStr,
                                       name.GetBuffer(kNameBufferSize), kNameBufferSize);
  // A failed conversion returns before ReleaseBuffer. The text and its length are read only once
  // ReleaseBuffer has succeeded.
  if (n == 0 || !name.ReleaseBuffer()) return std::string();
  return platform::Utf16ToUtf8(std::u16string_view(name.Text(), name.Length()));
}

// The primary signature's verification through the trust functions the
// check itself uses, keeping what they report on the way.
void Examine(const std::u16string& path, SignatureVerdict* verdict) {
  t_trustApi api;
  api.Load();
  // Leaves `examined` false, so the renderers show the check's code and nothing from the defaults.
  if (!api.loaded()) return;
  // file, settings and data are linked by raw pointers, and file_path borrows from `path`. All
  // must stay alive until the closing call at the end.
  t_trustFileInfo file;
  file.size = kTrustFileInfoSize;
  file.file_path = path.c_str();
  t_trustSignatureSettings settings;
  settings.size = kTrustSignatureSettingsSize;
  // Index 0 together with kTrustVerifySpecific selects the primary signature; the other flag asks
  // for the count read from secondary_count afterwards.
  settings.index = 0;
  settings.flags = kTrustVerifySpecific | kTrustGetSecondaryCount;
  t_trustData data;
  data.size = kTrustDataSizeWithSettings;
  data.file = &file;
  data.signature_settings = &settings;
  const t_guid& action = kTrustActionGenericVerifyV2;
  verdict->trust_status = api.WinVerifyTrust(nullptr, &action, &data);
  // A refusal is still an answer and counts as examined; faulted() alone decides.
  verdict->examined = !api.faulted();
  verdict->nested_signatures = settings.secondary_count;
  // The provider keeps the signer's chain also for a signature it refused.
  if (t_trustProviderData* provider = api.ProvDataFromStateData(data.state)) {
    if (const t_trustSigner* signer = api.GetProvSignerFromChain(provider, 0, false, 0)) {
      RunGuarded([&] {
        for (uint32_t i = 0; i < SignerChainLength(signer); ++i) {
          ChainCertificate certificate;
          certificate.subject = SubjectOf(api, signer, i);
          // has_status keeps a missing status apart from error_status 0, which would be printed as
          // "ok".
          certificate.has_status = SignerChainErrorStatus(signer, i, &certificate.error_status);
          // Pushed in index order, so the position in the vector is the number VerdictText prints,
          // and entry 0 is the signing certificate.
          verdict->chain.push_back(certificate);
        }
      });
    }
    // A timestamp's authority is the signer's counter-signer.
    if (const t_trustSigner* stamp = api.GetProvSignerFromChain(provider, 0, true, 0)) {
      RunGuarded([&] {
        verdict->has_timestamp = SignerVerifiedAsOf(stamp, &verdict->timestamp_time);
        // With an empty chain there is no certificate 0 to name; the time is kept and the
        // authority stays empty.
        if (verdict->has_timestamp && SignerChainLength(stamp) > 0) {
          verdict->timestamp_authority = SubjectOf(api, stamp, 0);
        }
      });
    }
  }
  // Closing releases the state that the first call left in data.state. It must follow the last use
  // of provider, signer and stamp, which were obtained from that state, and needs the same action
  // and data.
  data.state_action = kTrustStateActionClose;
  t_trustApi closer;
  closer.Load();
  closer.WinVerifyTrust(nullptr, &action, &data);
}

std::string CertificateLine(const ChainCertificate& c) {
  return (c.subject.empty() ? "(subject cannot be read)" : c.subject) + ": " +
         (c.has_status ? ChainStatusText(c.error_status) : "no chain element");
}

}  // namespace

SignatureVerdict ExamineSignature(const std::u16string& path) {
  SignatureVerdict verdict;
  t_signChecker checker;
  // The code and the details come from separate calls and can differ: code 0 also stands for
  // checking switched off, while the details may still report a refusal.
  verdict.code = checker.CheckFile(path.c_str());
  if (NamesFile(path.c_str())) Examine(path, &verdict);
  return verdict;
}

std::string UtcText(int64_t unix_time) {
  // Days since 1970 to a civil date (Howard Hinnant's algorithm).
  const int64_t days = (unix_time >= 0 ? unix_time : unix_time - 86399) / 86400;
  const int64_t seconds = unix_time - days * 86400;
  // Moves day 0 to 1 March of year 0, so a leap day is the last day of its counted year. An era is
  // 400 years, or 146097 days. For 2000-02-29, days is 11016, z 730484, era 4 and doe 146096.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365. In the example (146096 - 100 + 4
  // - 1) / 365 gives yoe 399, and doy becomes 365.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. In the example mp is 11, day is 365 - 337 + 1 = 29 and month is
  // 2.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year: 399 + 1600 + 1 = 2000.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

std::string TrustStatusText(int32_t status) {
  // Failures are negative as int32_t; the cast keeps the bits, so -2146869232 is looked up as
  // 0x80096010.
  const uint32_t value = static_cast<uint32_t>(status);
  for (const Named& n : kTrustStatuses) {
    if (n.value == value) return std::string(n.name) + " (" + Hex32(value) + ")";
  }
  return Hex32(value);
}

std::string ChainStatusText(uint32_t error_status) {
  if (error_status == 0) return "ok";
  std::string names;
  // Bits not yet named. 0x01000020 gives "CERT_TRUST_IS_UNTRUSTED_ROOT, other bits (0x01000020)".
  uint32_t rest = error_status;
  for (const Named& n : kChainBits) {
    if (error_status & n.value) {
      names += (names.empty() ? "" : ", ") + std::string(n.name);
      rest &= ~n.value;
    }
  }
  if (rest) names += (names.empty() ? "" : ", ") + std::string("other bits");
  return names + " (" + Hex32(error_status) + ")";
}

std::string CodeMeaning(int code) {
  // Codes without a case, such as 2, 4 and 10, fall through to "unknown code".
  switch (code) {
    case 0: return "accepted, or checking is off";
    case 1: return "no such file";
    case 3: return "the trust functions are missing";
    case 5: return "signature rejected";
    case 6: return "no signer";
    case 7: return "the chain could not be examined";
    case 8: return "a certificate subject cannot be read";
    case 9: return "the signer is not the publisher, or its chain is refused";
    case 11: return "the trust functions failed";
    case 12: return "the file's MD5 is on the product's blocklist";
    case 13: return "the self-test failed: this machine cannot verify signatures";
  }
  return "unknown code";
}

std::string VerdictSummary(const SignatureVerdict& v) {
  std::string text = "code " + std::to_string(v.code) + " (" + CodeMeaning(v.code) + ")";
  if (!v.examined) return text;
  text += ", " + TrustStatusText(v.trust_status);
  if (!v.chain.empty()) text += ", signer \"" + v.chain[0].subject + "\"";
  for (const ChainCertificate& c : v.chain) {
    // Stops at the problem nearest the signing certificate. A certificate without a status is
    // passed over, not counted as a problem.
    if (c.has_status && c.error_status != 0) {
      text += ", \"" + c.subject + "\": " + ChainStatusText(c.error_status);
      break;
    }
  }
  return text;
}

std::string VerdictText(const SignatureVerdict& v) {
  std::string text = std::to_string(v.code) + "\n";
  text += "meaning: " + CodeMeaning(v.code) + "\n";
  if (!v.examined) return text;
  text += "status: " + TrustStatusText(v.trust_status) + "\n";
  text += "signer: " + (v.chain.empty() ? std::string("none") : v.chain[0].subject) + "\n";
  for (size_t i = 0; i < v.chain.size(); ++i) {
    text += "chain " + std::to_string(i) + ": " + CertificateLine(v.chain[i]) + "\n";
  }
  text += "timestamp: " +
          (v.has_timestamp ? UtcText(v.timestamp_time) + " by " + v.timestamp_authority : std::string("none")) + "\n";
  text += "nested signatures: " + std::to_string(v.nested_signatures) + "\n";
  return text;
}

Json::Value VerdictJson(const SignatureVerdict& v) {
  Json::Value out;
  out["code"] = v.code;
  out["meaning"] = CodeMeaning(v.code);
  if (!v.examined) return out;
  const uint32_t status = static_cast<uint32_t>(v.trust_status);
  // Unsigned, so TRUST_E_BAD_DIGEST appears as 2148098064 and not as a negative number.
  out["status"] = Json::UInt(status);
  out["status_text"] = TrustStatusText(v.trust_status);
  out["signer"] = v.chain.empty() ? Json::Value() : Json::Value(v.chain[0].subject);
  out["nested_signatures"] = Json::UInt(v.nested_signatures);
  Json::Value& chain = out["chain"];
  // Set explicitly so that a verdict without certificates has an empty array here, not null.
  chain = Json::Value(Json::arrayValue);
  for (const ChainCertificate& c : v.chain) {
    Json::Value element;
    element["subject"] = c.subject;
    if (c.has_status) {
      element["error_status"] = Json::UInt(c.error_status);
      element["status_text"] = ChainStatusText(c.error_status);
    }
    chain.append(element);
  }
  if (v.has_timestamp) {
    out["timestamp"]["time"] = UtcText(v.timestamp_time);
    out["timestamp"]["unix_time"] = Json::Int64(v.timestamp_time);
    out["timestamp"]["authority"] = v.timestamp_authority;
  } else {
    // Null instead of a missing key: every examined verdict has "timestamp".
    out["timestamp"] = Json::Value();
  }
  return out;
}

}  // namespace admin
