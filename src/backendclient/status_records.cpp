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

}  // namespace nbr::backendclient
