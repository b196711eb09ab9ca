#include "transports/loopback_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace nbr::transports {

common::Result<uint16_t> loopbackPort(std::string_view address) {
  const auto refuse = [] { return common::fail("备用 TCP 地址不是 127.0.0.1"); };
  // host:port, where an IPv6 host would be bracketed; only the plain IPv4 form can qualify.
  auto colon = address.rfind(':');
  // First and last colon must be the same one, so "::1:80" is refused before any parsing.
  if (colon == std::string_view::npos || address.find(':') != colon) return refuse();
  std::string host(address.substr(0, colon));
  std::string_view portText = address.substr(colon + 1);
  in_addr parsed{};
  if (inet_pton(AF_INET, host.c_str(), &parsed) != 1 || host != "127.0.0.1") return refuse();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so "80x" leaves `end` short.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return refuse();
  return static_cast<uint16_t>(port);
}

}  // namespace nbr::transports
