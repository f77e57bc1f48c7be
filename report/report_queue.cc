#include "report/report_queue.h"

#include <json/json.h>

#include <ctime>
#include <exception>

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
