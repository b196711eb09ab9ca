/*
 * Derives the descriptor path from the real user ID and the token path from the environment.
 */
#include "credentials/paths.h"

#include <unistd.h>

#include <cstdlib>

#include "common/files.h"

namespace nbr::credentials {

common::Result<Paths> DefaultPaths() {
  std::string configHome;
  // An empty variable counts as unset and falls through to HOME, while a relative XDG_CONFIG_HOME
  // is an error with no fallback.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    if (xdg[0] != '/') return common::fail("path in $XDG_CONFIG_HOME is relative");
    configHome = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    configHome = common::joinPath(home, ".config");
  } else {
    return common::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  Paths paths;
  paths.descriptorPath = common::joinPath("/run/nbr/" + std::to_string(getuid()), "control.json");
  paths.credentialPath = common::joinPath(common::joinPath(configHome, "Nimbarra"), "control.token");
  return paths;
}

}  // namespace nbr::credentials
