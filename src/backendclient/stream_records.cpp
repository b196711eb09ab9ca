#include "backendclient/stream_records.h"

namespace nbr::backendclient {

// JSON codecs of the records declared in the header.
common::Json toJson(const LogEntry& v) { return common::recordToJson(v); }

// An entry's fields are an object of named values (or absent); anything else is no log entry.
common::Status fromJson(const common::Json& j, LogEntry& v) {
  if (auto fields = j.find("fields"); fields != j.end() && !fields->is_null() && !fields->is_object())
    return common::fail(common::json_detail::typeError("fields", "object"));
  return common::recordFromJson(j, v);
}

NBR_JSON_RECORD_DEFINE(LogStreamEvent)
NBR_JSON_RECORD_DEFINE(LogSnapshot)
NBR_JSON_RECORD_DEFINE(ConnectionRuleRef)
NBR_JSON_RECORD_DEFINE(ForwardConnection)
NBR_JSON_RECORD_DEFINE(ConnectionSnapshot)
NBR_JSON_RECORD_DEFINE(ConnectionStreamEvent)

}  // namespace nbr::backendclient
