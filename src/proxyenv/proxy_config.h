#pragma once

// The HTTP layer's proxy configuration, read from the environment once at start-up, and the
// per-request decision made from it.

#include <string>
#include <string_view>
#include <vector>

namespace nbr::proxyenv {

struct ProxyConfig {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  // From "NAME=value" entries; for each setting the upper-case name wins when it is non-empty.
  static ProxyConfig fromEnvironment(const std::vector<std::string>& entries);
};

// The proxy for a request to `url`, or "" to go direct: the proxy of the URL's scheme unless the
// host is localhost, a loopback address or matched by the exclusions (host names with their
// sub-domains, ".domain" for sub-domains only, IP addresses, CIDR ranges, optional ":port", "*").
std::string proxyFor(const ProxyConfig& config, std::string_view url);

}  // namespace nbr::proxyenv
