#pragma once

#include <string>

#include "common/error.h"

namespace nbr::credentials {

struct Paths {
  std::string descriptorPath;  // /run/nbr/<uid>/control.json
  std::string credentialPath;  // <XDG config home>/Nimbarra/control.token
};

// Where the daemon publishes its descriptor and where the user's token lives.
common::Result<Paths> DefaultPaths();

}  // namespace nbr::credentials
