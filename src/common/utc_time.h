#pragma once

// UTC time stamps as the daemon and the program's own record files write them.

#include <chrono>
#include <string>

namespace nbr::common {

// "2026-12-16T01:50:00.123456789Z" (RFC 3339, nine fraction digits).
std::string rfc3339UTC(std::chrono::system_clock::time_point t);
// "20261216T015000.123456789", for idempotency keys.
std::string compactUTC(std::chrono::system_clock::time_point t);

}  // namespace nbr::common
