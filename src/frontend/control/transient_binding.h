#pragma once

// The session-only daemon of this platform, as the control service uses it.

#include <memory>
#include <string>

#include "backendclient/config.h"
#include "frontend/control/seams.h"

namespace nbr::frontend {

std::shared_ptr<TransientDaemon> NewTransientDaemon(const backendclient::Config& config, const std::string& version);

}  // namespace nbr::frontend
