#pragma once

// The DNS server test: every line of the server lists is checked and "queried"; a line that is
// not a server address is refused with its field and line number.

#include <nlohmann/json.hpp>

#include "api_reply.h"

namespace nbr::simdaemon {

Reply testDnsUpstreams(const nlohmann::ordered_json& body, uint64_t requestNumber);

}  // namespace nbr::simdaemon
