#pragma once

// What the simulated daemon says about itself: /v1/health and /v1/capabilities.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/version.h"

namespace nbr::simdaemon {

struct DaemonIdentity {
  std::string apiVersion = "1.0";
  std::string daemonVersion{kProductVersion};
  std::string platform = "linux";
  std::string architecture = "amd64";
  std::string launchMode = "service";  // "service" or "control-only"
  // Feature flags in the order they are sent; an empty value leaves the key out.
  std::vector<std::pair<std::string, std::optional<nlohmann::ordered_json>>> features = {
      {"dnsRedirect", true},
      {"dnsUpstream", true},
      {"h2ExtendedConnect", true},
      {"connectionMonitor", true},
  };

  // Sets (or, with no value, leaves out) one feature; an unknown name is appended.
  void setFeature(const std::string& name, std::optional<nlohmann::ordered_json> value);

  nlohmann::ordered_json healthJson() const;
  // `unixUp` and `tcpUp` tell which listeners currently accept connections.
  nlohmann::ordered_json capabilitiesJson(bool unixUp, bool tcpUp) const;
};

}  // namespace nbr::simdaemon
