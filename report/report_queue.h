// The real-time report queue in the current user's store: report records are
// JSON texts kept as numbered binary values under
// "Software\TorvaInput.store.user\imereportrealtime\datas", from where the
// product's reporting component collects them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Composes one record: {"event":KIND,"keys":{FIELDS},"time":NOW} as the JSON
// library's FastWriter writes it (members in ascending key order, no spaces,
// every character outside ASCII as a lower-case \u escape, one line feed at
// the end). "time" is the current time in seconds since 1970. False when
// the library fails.
bool BuildReportJson(const std::string& kind, const std::map<std::string, std::string>& fields,
                     std::string* out);

// The highest record number the queue holds.
inline constexpr uint32_t kReportQueueCapacity = 3600;

// The lock every writer of the queue holds from its read of "cur_id" to its
// last write, so that two writers never take the same number.
inline constexpr char16_t kReportQueueLockName[] = u"Local\\tvim_imereportrealtime";

// Stores `record` under the next record number and advances "cur_id"; true
// when both writes succeeded. A full queue drops the record and counts it in
// "pack_drop_count".
bool PushReportRecord(const std::string& record);
