#pragma once

// The two ways to reach the daemon: its Unix socket (first choice) and loopback TCP (fallback).

#include <memory>
#include <string>

#include "common/error.h"
#include "transports/http_client.h"

namespace nbr::transports {

inline constexpr Duration kUnixConnectLimit = std::chrono::seconds(2);
inline constexpr Duration kTCPKeepAlive = std::chrono::seconds(30);
// Requests over the socket name this host; the socket path decides where they go.
inline constexpr const char* kUnixPlaceholderHost = "nbr-control";

struct Transport {
  std::shared_ptr<HttpClient> client;
  std::string baseURL;  // request URLs are baseURL + path
};

// Both refuse a daemon whose socket belongs to a user that `peers` does not trust.
common::Result<Transport> IPC(const std::string& kind, const std::string& address, Duration timeout,
                              TrustedPeers peers = TrustedPeers::RootOrUser);
// Only the IPv4 loopback 127.0.0.1 with a port qualifies.
common::Result<Transport> TCP(const std::string& address, Duration timeout,
                              TrustedPeers peers = TrustedPeers::RootOrUser);

}  // namespace nbr::transports
