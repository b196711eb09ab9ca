#pragma once

// A small HTTPS client on libcurl whose proxy is chosen per request by a `Policy`: with the flag
// on, the start-up proxy configuration decides for the request's address; with it off the request
// goes direct. libcurl is always told the proxy and the exclusions explicitly, so it never reads
// the environment itself. TLS is verified, redirects are never followed, and the caller's context
// aborts the transfer at once.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "proxyenv/policy.h"
#include "proxyenv/proxy_config.h"

namespace nbr::proxyenv {

struct HTTPResponse {
  long statusCode = 0;
  std::string status;  // the status line after the protocol, such as "404 Not Found"
  std::string body;    // at most the request's body limit
  bool bodyLimitReached = false;
};

struct HTTPClient {
  // Shared with whoever flips the flag; none means direct.
  std::shared_ptr<const Policy> policy;
  // Whole-request limit; zero for none.
  std::chrono::milliseconds timeout{0};
  // The configuration the policy applies; empty means the start-up configuration.
  std::optional<ProxyConfig> proxyConfig;
  // Trust only the authorities in this file instead of the system's (tests).
  std::string caFile;
  // Connect to this IP address instead of resolving the URL's host (tests); TLS still verifies
  // the certificate against the URL's host name.
  std::string pinnedAddress;

  // One GET. A body longer than `bodyLimit` bytes stops the transfer once `bodyLimit` bytes
  // have arrived and sets `bodyLimitReached`. Transport failures carry libcurl's error text;
  // the context's end is returned as its error.
  common::Result<HTTPResponse> Get(const common::ContextPtr& ctx, const std::string& url, size_t bodyLimit) const;
};

HTTPClient NewHTTPClient(std::shared_ptr<const Policy> policy, std::chrono::milliseconds timeout);

// Sets CURLOPT_PROXY and CURLOPT_NOPROXY on `handle` for a request to `url`: the proxy of the
// configuration when the policy's flag is on and the address is not excluded, otherwise an
// explicit "no proxy". Returns the proxy set ("" for none).
std::string applyProxy(CURL* handle, const Policy* policy, const ProxyConfig& config, const std::string& url);

}  // namespace nbr::proxyenv
