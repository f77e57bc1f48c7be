// Why the signature check accepts or refuses a file, in the words a release
// engineer needs: the check's code and its meaning, the trust verification's
// status by name and number (TRUST_E_BAD_DIGEST, CERT_E_UNTRUSTEDROOT, ...),
// the signer's subject, each certificate of its chain with its trust
// status, and the timestamp with its authority. Used by "signature FILE" and by the release command's warning.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace admin {

struct ChainCertificate {
  std::string subject;          // simple-name form; empty when it cannot be rendered
  bool has_status = false;      // whether the verifier recorded a chain element
  uint32_t error_status = 0;    // CERT_TRUST_* error bits
};

struct SignatureVerdict {
  int code = 0;                 // the install action's check (t_signChecker::CheckFile)
  bool examined = false;        // whether the trust verification could be asked at all
  int32_t trust_status = 0;     // WinVerifyTrust's result for the primary signature
  uint32_t nested_signatures = 0;
  std::vector<ChainCertificate> chain;  // the signer's chain, the signing certificate first
  // The signer's timestamp (its counter-signer), when the verifier reports one.
  bool has_timestamp = false;
  int64_t timestamp_time = 0;           // seconds since 1970, UTC
  std::string timestamp_authority;      // the authority's subject, simple-name form
};

SignatureVerdict ExamineSignature(const std::u16string& path);

// "TRUST_E_BAD_DIGEST (0x80096010)"; an unknown status by its number alone.
std::string TrustStatusText(int32_t status);
// The names of the set CERT_TRUST_* error bits and the number: "ok" for 0.
std::string ChainStatusText(uint32_t error_status);
// A time as "2026-12-21T11:32:16Z".
std::string UtcText(int64_t unix_time);
// What a check code means, in a few words.
std::string CodeMeaning(int code);

// One line: code, meaning, status, signer and the first chain problem.
std::string VerdictSummary(const SignatureVerdict& verdict);
// Lines for a terminal: the code first, on a line of its own.
std::string VerdictText(const SignatureVerdict& verdict);
Json::Value VerdictJson(const SignatureVerdict& verdict);

}  // namespace admin
