/*
 * Provides the trust functions on POSIX over the platform's Authenticode verifier. A verify call
 * runs the verifier once and moves its verdict into a heap state that the request then carries.
 * The provider data, signers and names handed out later are pointers into that state, so they end
 * with the close call that deletes it. Load puts these functions into the table.
 */
#include "signcheck/trust_api_posix.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "base/file.h"
#include "platform/authenticode.h"
#include "platform/text.h"

namespace {

// TRUST_E_PROVIDER_UNKNOWN: an action no provider handles.
constexpr int32_t kTrustProviderUnknown = static_cast<int32_t>(0x800B0001);
// E_INVALIDARG
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);

// The whole file behind the descriptor, read from its start; nothing when a
// read fails.
std::optional<std::vector<uint8_t>> ReadDescriptor(int fd) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (off_t offset = 0;;) {
    // Reading at an explicit offset neither depends on the descriptor's position nor moves it, so
    // whoever else uses the open file is not disturbed.
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    // An interrupted read delivered nothing, so the same offset is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of file. An empty file gives an empty vector, which differs from the nullopt of a failed
    // read.
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
    offset += n;
  }
}

platform::AuthenticodeVerdict Verify(const t_trustFileInfo& file, uint32_t index) {
  // With a handle the path is not opened at all: the bytes checked are those of the open file,
  // even if another file has taken its name since.
  if (!file.file_handle) return platform::VerifyAuthenticodeFile(platform::Utf16ToUtf8(file.file_path), index);
  // Undoes the plus one of TrustFileHandle: handle 4 is descriptor 3.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(file.file_handle) - 1);
  std::optional<std::vector<uint8_t>> bytes = ReadDescriptor(fd);
  if (!bytes) {
    platform::AuthenticodeVerdict verdict;
    verdict.status = platform::kTrustFileUnreadable;
    return verdict;
  }
  return platform::VerifyAuthenticodeImage(bytes->data(), bytes->size(), index);
}

}  // namespace

void* TrustFileHandle(const base::File& file) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(file.native_handle()) + 1);
}

struct t_trustState {
  t_trustProviderData provider;
};

int32_t TrustWinVerifyTrust(void* /*window*/, const t_guid* action, t_trustData* data) {
  if (!action || !data) return kInvalidArgument;
  // Closing comes before the other checks, so it works whatever the action or file fields hold.
  // Clearing the pointer makes a second close harmless and lets the same request verify again.
  if (data->state_action == kTrustStateActionClose) {
    delete data->state;
    data->state = nullptr;
    return 0;
  }
  const bool v2 = *action == kTrustActionGenericVerifyV2;
  if (!v2 && !(*action == kTrustActionGenericCertVerify)) return kTrustProviderUnknown;
  // A request that still carries a state is refused, since overwriting the pointer would leak it.
  // A caller going through several signature indexes has to close between them.
  if (data->state_action != kTrustStateActionVerify || data->union_choice != kTrustChoiceFile || !data->file ||
      !data->file->file_path || data->state) {
    return kInvalidArgument;
  }
  // Signature settings exist only in the larger structure and for the
  // multi-signature action.
  t_trustSignatureSettings* settings =
      v2 && data->size >= kTrustDataSizeWithSettings ? data->signature_settings : nullptr;
  // The index counts only together with its flag: an index of 2 without kTrustVerifySpecific still
  // verifies signature 0.
  const uint32_t index = settings && (settings->flags & kTrustVerifySpecific) ? settings->index : 0;

  platform::AuthenticodeVerdict verdict = Verify(*data->file, index);
  if (settings && (settings->flags & kTrustGetSecondaryCount)) settings->secondary_count = verdict.secondary_count;

  // A state is made whatever the verdict, so a failed verification needs its close call too. The
  // unique_ptr frees it if filling the chain throws.
  auto state = std::make_unique<t_trustState>();
  state->provider.has_signer = verdict.has_signer;
  for (platform::ChainElement& element : verdict.chain) {
    state->provider.signer.chain.push_back({{std::move(element.certificate)}, element.error_status});
  }
  if (verdict.timestamp) {
    state->provider.has_timestamp = true;
    state->provider.timestamp.chain.push_back({{std::move(verdict.timestamp->authority)}, 0});
    state->provider.timestamp.verified_as_of = verdict.timestamp->time;
  }
  data->state = state.release();
  return verdict.status;
}

t_trustProviderData* TrustProvDataFromStateData(t_trustState* state) { return state ? &state->provider : nullptr; }

t_trustSigner* TrustGetProvSignerFromChain(t_trustProviderData* data, uint32_t signer_index,
                                           int32_t counter_signer, uint32_t counter_index) {
  // Null passes down from state to provider data to signer, so a caller may chain the calls and
  // test only the last result. A state holds the one signature that was verified, hence signer 0
  // only.
  if (!data || !data->has_signer || signer_index != 0) return nullptr;
  if (counter_signer) return data->has_timestamp && counter_index == 0 ? &data->timestamp : nullptr;
  return &data->signer;
}

uint32_t TrustCertNameToStr(uint32_t encoding, const t_trustName* name, uint32_t type, char16_t* out,
                            uint32_t out_size) {
  // Refusing a size of 0 also keeps out_size - 1 below from wrapping around. On each return of 0
  // the buffer is left untouched.
  if (encoding != kX509AsnEncoding || type != kCertSimpleNameStr || !name || !out || out_size == 0) return 0;
  std::optional<std::u16string> text = platform::CertificateSimpleName(name->certificate);
  if (!text) return 0;
  // Too long a name is cut to the buffer, as CertNameToStrW does.
  const size_t n = std::min<size_t>(text->size(), out_size - 1);
  std::copy_n(text->data(), n, out);
  out[n] = u'\0';
  // The count includes the terminator: a name of five characters gives 6, and in a buffer of 4 it
  // is cut to three and gives 4.
  return uint32_t(n + 1);
}

uint32_t SignerChainLength(const t_trustSigner* signer) { return static_cast<uint32_t>(signer->chain.size()); }

// The index is not checked here; it has to be below SignerChainLength.
const t_trustName* SignerChainSubject(const t_trustSigner* signer, uint32_t i) { return &signer->chain[i].name; }

bool SignerChainErrorStatus(const t_trustSigner* signer, uint32_t i, uint32_t* status) {
  *status = signer->chain[i].error_status;
  // Each chain entry is stored with its status, so the false answer does not occur here.
  return true;
}

bool SignerVerifiedAsOf(const t_trustSigner* signer, int64_t* unix_time) {
  // The verify call fills in this time for the timestamp's signer only.
  if (!signer->verified_as_of) return false;
  *unix_time = *signer->verified_as_of;
  return true;
}

void t_trustApi::Load() {
  loaded_ = 0;
  Set(TrustWinVerifyTrust, TrustProvDataFromStateData, TrustGetProvSignerFromChain, TrustCertNameToStr);
}
