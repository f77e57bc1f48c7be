#include "report/report_queue.h"

#include <json/json.h>

#include <ctime>
#include <exception>

#include "common/t_mutex.h"
#include "common/t_str.h"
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

bool PushReportRecord(const std::string& record) {
  const t_str queue_key = StoreKeyPath(u"imereportrealtime");
  // The read of "cur_id" and the two writes are one step for every writer of
  // the queue; without the lock two writers could pick the same number. A
  // lock that cannot be had does not stop the record.
  t_errorChain chain;
  t_mutex lock;
  t_mutex::t_locker locker;
  if (lock.Create(chain, kReportQueueLockName) && lock.Lock(chain)) locker.Hold(&lock);

  uint32_t current = 0;
  GetStoreDword(queue_key, u"cur_id", &current);
  if (current >= kReportQueueCapacity) {
    uint32_t dropped = 0;
    GetStoreDword(queue_key, u"pack_drop_count", &dropped);
    SetStoreDword(queue_key, u"pack_drop_count", dropped + 1);
    return false;
  }
  const uint32_t number = current + 1;
  t_str data_key = queue_key;
  data_key.Append(u"\\datas");
  t_str value_name;
  value_name.Format(u"%u", number);
  if (!SetStoreBinary(data_key, value_name.Text(), record.data(), static_cast<uint32_t>(record.size()))) {
    return false;
  }
  return SetStoreDword(queue_key, u"cur_id", number);
}
