#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace nbr::transports {

// The port of a daemon address "127.0.0.1:<port>"; any other host, an IPv6 form or a port that is
// not a plain decimal of at most 65535 is refused.
common::Result<uint16_t> loopbackPort(std::string_view address);

}  // namespace nbr::transports
