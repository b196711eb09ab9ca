#include "transports/transports.h"

#include <arpa/inet.h>

#include <charconv>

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
  const auto refuse = [] { return fail("备用 TCP 地址不是 127.0.0.1"); };
  // host:port, where an IPv6 host would be bracketed; only the plain IPv4 form can qualify.
  auto colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return refuse();
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1 || host != "127.0.0.1") return refuse();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return refuse();
  Transport t;
  t.client = std::make_shared<HttpClient>(address, timeout,
                                          tcpDialer(host, static_cast<uint16_t>(port), timeout, kTCPKeepAlive, peers));
  t.baseURL = "http://" + address;
  return t;
}

}  // namespace nbr::transports
