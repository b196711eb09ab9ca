/*
 * Assembles the client's configuration from the default paths and the environment, which is read
 * anew on each call.
 */
#include "backendclient/config.h"

#include <cstdlib>

#include "credentials/paths.h"

namespace nbr::backendclient {

common::Result<Config> DefaultConfig() {
  credentials::Paths paths = TRY(credentials::DefaultPaths());
  Config config;
  const char* descriptor = std::getenv("NBR_CONTROL_DESCRIPTOR");
  const char* token = std::getenv("NBR_CONTROL_TOKEN");
  // A variable set to an empty string counts as unset.
  config.DescriptorPath = descriptor && *descriptor ? descriptor : paths.descriptorPath;
  config.CredentialPath = token && *token ? token : paths.credentialPath;
  config.Timeout = kDefaultTimeout;
  return config;
}

}  // namespace nbr::backendclient
