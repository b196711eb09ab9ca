#pragma once

// Checks the update server's release manifest against the running version.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "appupdate/manifest.h"
#include "appupdate/status.h"
#include "common/context.h"
#include "proxyenv/http_client.h"
#include "proxyenv/policy.h"

namespace nbr::appupdate {

inline constexpr std::chrono::milliseconds CheckTimeout{20'000};
// One byte more than the largest manifest accepted, so an oversized one is noticed.
inline constexpr size_t ManifestReadLimit = 131'073;
inline constexpr std::string_view DefaultManifestPath = "/Quillpost/V15/NBR.ini";

std::string defaultManifestURL();

struct CheckResult {
  Status status;
  Manifest manifest;  // empty when the fetch or parse failed
  Package package;    // the one for this platform, empty when none
};

struct Checker {
  std::string CurrentVersion;
  std::string Platform;
  std::string Arch;
  std::string ManifestURL;  // the default when empty
  // Its policy is `proxyPolicy`; tests point `caFile` and `pinnedAddress` at a local server.
  proxyenv::HTTPClient Client;
  std::shared_ptr<proxyenv::Policy> proxyPolicy;

  // Sets the policy's flag; the next request decides afresh (no connection is kept between
  // requests).
  void SetUseProxyEnvironment(bool use);

  // One complete check; never fails as such, failures are told in the status.
  CheckResult Check(const common::ContextPtr& ctx) const;

  // The manifest, fetched and parsed.
  common::Result<Manifest> fetch(const common::ContextPtr& ctx) const;
};

// A checker for this build's platform with a fresh policy (off) and a 20-second client.
std::shared_ptr<Checker> NewChecker(std::string_view currentVersion);

}  // namespace nbr::appupdate
