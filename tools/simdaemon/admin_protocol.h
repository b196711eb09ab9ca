#pragma once

// The admin socket's protocol: one JSON request object per line, one JSON answer per line.
// Answers are {"ok": true, ...} or {"ok": false, "error": "text"}.

#include <string_view>

#include "sim_daemon.h"

namespace nbr::simdaemon {

struct AdminAnswer {
  Json answer;
  bool stopRequested = false;  // the request was {"op": "stop"}
};

AdminAnswer handleAdminRequest(SimDaemon& daemon, std::string_view line);

}  // namespace nbr::simdaemon
