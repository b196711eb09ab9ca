#pragma once

// The daemon's stored choice whether the program honours the proxy environment, read once at
// start-up before anything else runs.

#include <string>

namespace nbr::frontend {

// settings.network.useProxyEnvironment of the daemon's config.json in `dir`; false on any failure.
bool loadProxyEnvironmentPreference(const std::string& dir);
bool loadProxyEnvironmentPreference();

}  // namespace nbr::frontend
