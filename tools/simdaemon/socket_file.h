#pragma once

// Binding a Unix socket at a path that may hold the socket of an earlier run.

#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "common/error.h"

namespace nbr::simdaemon {

// Removes a stale socket at `path` (anything else there is left alone and is an error), binds,
// listens and sets `mode` on the socket file.
common::Status bindUnixListener(boost::asio::local::stream_protocol::acceptor& acceptor, const std::string& path,
                                mode_t mode);

}  // namespace nbr::simdaemon
