#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "transports/peer_owner.h"

namespace nbr::backendclient {

using Duration = std::chrono::steady_clock::duration;
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(2);

struct Config {
  std::string DescriptorPath;
  std::string CredentialPath;
  Duration Timeout{};  // whole-request limit; zero or less becomes 2 s in a Client
  // Whose daemon socket may receive the token: the user's own or root's (the privileged installer:
  // root's only).
  transports::TrustedPeers Peers = transports::TrustedPeers::RootOrUser;
};

// The default paths, overridden by NBR_CONTROL_DESCRIPTOR and NBR_CONTROL_TOKEN when set.
common::Result<Config> DefaultConfig();

}  // namespace nbr::backendclient
