#include "backendclient/stream_records.h"

namespace nbr::backendclient {

// JSON codecs of the records declared in the header.
NBR_JSON_RECORD_DEFINE(LogEntry)
NBR_JSON_RECORD_DEFINE(LogStreamEvent)
NBR_JSON_RECORD_DEFINE(LogSnapshot)
NBR_JSON_RECORD_DEFINE(ConnectionRuleRef)
NBR_JSON_RECORD_DEFINE(ForwardConnection)
NBR_JSON_RECORD_DEFINE(ConnectionSnapshot)
NBR_JSON_RECORD_DEFINE(ConnectionStreamEvent)

}  // namespace nbr::backendclient
