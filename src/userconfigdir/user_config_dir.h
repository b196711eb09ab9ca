#pragma once

// The installation's system-wide configuration directory, and opening it in the desktop's file
// manager.

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace nbr::userconfigdir {

// "/var/lib/Nimbarra".
common::Result<std::string> DefaultPath();

// Starts `xdg-open` on the directory without waiting for it. The path is returned on every
// outcome, including a failure.
std::pair<std::string, common::Status> Open();

// As Open, for any directory and opener program (argv[0]); the opener gets the directory as its
// only argument and the environment of `proxyenv::childEnvironment()`.
common::Status openDirectory(const std::string& dir, const std::string& opener);

}  // namespace nbr::userconfigdir
