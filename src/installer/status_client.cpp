/*
 * Builds the readiness probe's status query in two stages: the outer function configures a client
 * from paths and a timeout, and the function it returns asks that client and translates the reply.
 */
#include "backendclient/client.h"
#include "installer/run_installer.h"

namespace nbr::installer {

linuxhelper::StatusClientFactory controlStatusClient() {
  return [](const std::string& descriptorPath, const std::string& credentialPath,
            std::chrono::milliseconds timeout) -> readiness::StatusFunc {
    backendclient::Config config;
    config.DescriptorPath = descriptorPath;
    config.CredentialPath = credentialPath;
    config.Timeout = timeout;
    // Root talks to root's daemon only.
    config.Peers = transports::TrustedPeers::RootOnly;
    auto client = std::make_shared<backendclient::Client>(config);
    // The captured shared pointer keeps the client alive for as long as a copy of this function
    // exists.
    return [client](const common::ContextPtr& ctx, const std::string& policy) {
      backendclient::ConnectionView v = client->GetStatus(ctx, policy);
      readiness::StatusView view;
      // Any other connection text counts as offline.
      view.online = v.Connection == "online";
      view.compatible = v.Compatible;
      view.daemonVersion = v.DaemonVersion;
      view.message = v.Message;
      return view;
    };
  };
}

}  // namespace nbr::installer
