/*
 * Builds a Transport for either route by pairing an HttpClient, whose dialer is fixed here, with
 * the base URL for its requests; no connection is opened yet.
 */
#include "transports/transports.h"

#include "transports/loopback_address.h"

namespace nbr::transports {

using common::fail;

common::Result<Transport> IPC(const std::string& kind, const std::string& address, Duration timeout,
                              TrustedPeers peers) {
  if (kind != "unix" || address.empty()) return fail("Unix Socket 连接描述无效");
  Transport t;
  t.client = std::make_shared<HttpClient>(kUnixPlaceholderHost, timeout, unixDialer(address, kUnixConnectLimit, peers));
  t.baseURL = std::string("http://") + kUnixPlaceholderHost;
  return t;
}

common::Result<Transport> TCP(const std::string& address, Duration timeout, TrustedPeers peers) {
  uint16_t port = TRY(loopbackPort(address));
  Transport t;
  // `timeout` bounds both the whole request and the connect, whereas IPC connects under
  // kUnixConnectLimit.
  t.client =
      std::make_shared<HttpClient>(address, timeout, tcpDialer("127.0.0.1", port, timeout, kTCPKeepAlive, peers));
  t.baseURL = "http://" + address;
  return t;
}

}  // namespace nbr::transports
