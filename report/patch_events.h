// Outcome events of the apply action and its last-result record. An event is
// a record of kind "pz_tech_err" in the report queue with the fields
// "pzt_name", "pzt_code" and, when not empty, "pzt_detail". Nothing here
// reports a failure to the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char kPatchEventName[] = "patch.upgrade";
inline constexpr char kTechErrorKind[] = "pz_tech_err";
inline constexpr char16_t kPatchUpgradeKey[] = u"patchupgrade";

// Builds the event's record and pushes it into the queue; failures are
// silent. `detail` is UTF-8.
void RecordEvent(const std::string& name, const std::string& code, const std::string& detail);

// The stage failures of the apply action, each with its event code; the
// detail is the stage's message.
void ReportExtractError(std::u16string_view detail);     // "patch.extract.err"
void ReportOldVersionError(std::u16string_view detail);  // "patch.vold.err"
void ReportApplyError(std::u16string_view detail);       // "patch.apply.err"
void ReportNewSetupError(std::u16string_view detail);    // "patch.vnew.err"
void ReportLaunchError(std::u16string_view detail);      // "patch.launch.err"
void ReportOldHashError(std::u16string_view detail);     // "patch.ohash.err"
void ReportCombineError(std::u16string_view detail);     // "patch.combine.err"

// Stores `code` as REG_DWORD "lstpatch" under the store's "patchupgrade" key.
void RecordLastResult(int32_t code);

// Deletes the store's sub-key `name` (the apply action passes
// kPatchUpgradeKey) with its values; a missing key counts as deleted.
bool ClearPatchUpgradeState(const char16_t* name = kPatchUpgradeKey);
