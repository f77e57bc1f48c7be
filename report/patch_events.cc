/*
 * Turns failures of the apply action's stages into queued report records and keeps the action's
 * last result in the registry. The stage reporters differ only in their event code and share one
 * path: the UTF-16 detail becomes UTF-8, then a JSON record, then a queue entry.
 */
#include "report/patch_events.h"

#include <map>

#include "common/t_reg.h"
#include "platform/text.h"
#include "report/report_queue.h"
#include "report/report_store.h"

void RecordEvent(const std::string& name, const std::string& code, const std::string& detail) {
  std::map<std::string, std::string> fields = {{"pzt_name", name}, {"pzt_code", code}};
  if (!detail.empty()) fields["pzt_detail"] = detail;
  std::string record;
  // The push also gives false when the queue is full, and that result is dropped here.
  if (BuildReportJson(kTechErrorKind, fields, &record) && !record.empty()) PushReportRecord(record);
}

namespace {

void ReportStageError(const char* code, std::u16string_view detail) {
  RecordEvent(kPatchEventName, code, platform::Utf16ToUtf8(detail));
}

}  // namespace

void ReportExtractError(std::u16string_view detail) { ReportStageError("patch.extract.err", detail); }
void ReportOldVersionError(std::u16string_view detail) { ReportStageError("patch.vold.err", detail); }
void ReportApplyError(std::u16string_view detail) { ReportStageError("patch.apply.err", detail); }
void ReportNewSetupError(std::u16string_view detail) { ReportStageError("patch.vnew.err", detail); }
void ReportLaunchError(std::u16string_view detail) { ReportStageError("patch.launch.err", detail); }
void ReportOldHashError(std::u16string_view detail) { ReportStageError("patch.ohash.err", detail); }
void ReportCombineError(std::u16string_view detail) { ReportStageError("patch.combine.err", detail); }

void RecordLastResult(int32_t code) {
  // The cast keeps the bits, so -1 is stored as 0xFFFFFFFF.
  SetStoreDword(StoreKeyPath(kPatchUpgradeKey), u"lstpatch", static_cast<uint32_t>(code));
}

bool ClearPatchUpgradeState(const char16_t* name) {
  t_errorChain chain;
  t_reg reg(HKEY_CURRENT_USER);
  // The sub-key is deleted relative to the store key, so that key is opened first, and created
  // when missing.
  return reg.Create(chain, kStoreKey, KEY_ALL_ACCESS) && reg.DeleteSubKey(chain, name);
}
