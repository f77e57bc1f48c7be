#include "report/report_queue.h"

#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "common/t_mutex.h"
#include "common/t_str.h"
#include "platform/registry_store.h"
#include "platform/win_error.h"
#include "report/report_store.h"

bool BuildReportJson(const std::string& kind, const std::map<std::string, std::string>& fields,
                     std::string* out) {
  try {
    Json::Value record(Json::objectValue);
    record["event"] = kind;
    record["time"] = Json::Int64(std::time(nullptr));
    Json::Value& keys = record["keys"] = Json::Value(Json::objectValue);
    for (const auto& [name, value] : fields) keys[name] = value;
    // FastWriter's default form is the record format the consumer parses.
    Json::FastWriter writer;
    *out = writer.write(record);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The highest record number below "datas"; 0 when there is none.
uint32_t HighestRecordNumber(const std::u16string& data_key) {
  std::vector<platform::RegistryValue> values;
  platform::registry::EnumValues(platform::RegistryHive::kCurrentUser, data_key, &values);
  uint32_t highest = 0;
  for (const platform::RegistryValue& v : values) {
    uint64_t n = 0;
    bool digits = !v.name.empty() && v.name.size() <= 10;
    for (char16_t c : v.name) {
      if (c < u'0' || c > u'9') digits = false;
      n = n * 10 + uint64_t(c - u'0');
    }
    if (digits && n <= UINT32_MAX && n > highest) highest = uint32_t(n);
  }
  return highest;
}

}  // namespace

bool PushReportRecord(const std::string& record) {
  const t_str queue_key = StoreKeyPath(u"imereportrealtime");
  t_str data_key = queue_key;
  data_key.Append(u"\\datas");
  // Every writer of the queue takes this lock around its push. A lock that
  // cannot be had (a runtime folder that is missing or not the user's) does
  // not stop the record: the read of "cur_id" and the writes are one
  // registry transaction, which keeps two writers from taking one number
  // with or without the lock.
  t_errorChain chain;
  t_mutex lock;
  t_mutex::t_locker locker;
  if (lock.Create(chain, kReportQueueLockName) && lock.Lock(chain)) locker.Hold(&lock);

  bool pushed = false;
  bool ran = false;
  const auto push = [&]() -> uint32_t {
    ran = true;
    uint32_t current = 0;
    switch (ReadStoreDword(queue_key, u"cur_id", &current)) {
      case StoreRead::kValue:
      case StoreRead::kAbsent:  // absent means 0
        break;
      case StoreRead::kOtherType:
        // A damaged "cur_id" is repaired from the records themselves, so the
        // queue goes on after its highest record instead of writing over
        // unread ones from 1.
        current = HighestRecordNumber(std::u16string(data_key.Text(), data_key.Length()));
        break;
      case StoreRead::kFailed:
        return platform::kErrorGenFailure;
    }
    if (current >= kReportQueueCapacity) {
      uint32_t dropped = 0;
      GetStoreDword(queue_key, u"pack_drop_count", &dropped);
      return SetStoreDword(queue_key, u"pack_drop_count", dropped + 1) ? platform::kErrorSuccess
                                                                        : platform::kErrorGenFailure;
    }
    const uint32_t number = current + 1;
    t_str value_name;
    value_name.Format(u"%u", number);
    if (!SetStoreBinary(data_key, value_name.Text(), record.data(), static_cast<uint32_t>(record.size())) ||
        !SetStoreDword(queue_key, u"cur_id", number)) {
      return platform::kErrorGenFailure;  // undoes the record's write where the store can
    }
    pushed = true;
    return platform::kErrorSuccess;
  };
  uint32_t result = platform::registry::RunTransaction(platform::RegistryHive::kCurrentUser, push);
  // A transaction that could not start (its lock held by another process for
  // longer than it waits) still leaves the queue's own lock, when this writer
  // has it, to keep the other writers out.
  if (!ran && locker.Held()) result = push();
  // Pushed only when the transaction was kept, too.
  return pushed && result == platform::kErrorSuccess;
}
