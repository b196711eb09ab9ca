#include "backendclient/status_records.h"

namespace nbr::backendclient {

ConnectionView offlineBaseView() {
  ConnectionView v;
  v.Connection = "offline";
  v.Transport = "none";
  v.Engine = "unknown";
  v.Trial.state = "inactive";
  v.Trial.message = "V15 服务通道未启用";
  return v;
}

// JSON codecs of the records declared in the header.
NBR_JSON_RECORD_DEFINE(TransportView)
NBR_JSON_RECORD_DEFINE(DNSCacheStatus)
NBR_JSON_RECORD_DEFINE(ComponentStatus)
NBR_JSON_RECORD_DEFINE(TrialStatus)
NBR_JSON_RECORD_DEFINE(ConnectionView)

}  // namespace nbr::backendclient
