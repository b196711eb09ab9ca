#pragma once

// The control client: finds the daemon through its descriptor, authenticates with the token and
// talks to it over the Unix socket or, as a fallback, loopback TCP. It caches nothing: every call
// reads the descriptor and the token again and builds fresh transports, so one Client may be
// shared by any number of threads.

#include <functional>
#include <string>

#include "backendclient/config.h"
#include "backendclient/status_records.h"
#include "common/context.h"
#include "common/error.h"
#include "credentials/loader.h"
#include "transports/transports.h"

namespace nbr::backendclient {

// One request on one transport candidate: (HTTP client, base URL, token).
using RequestFunction =
    std::function<common::Status(transports::HttpClient& client, const std::string& baseURL, const std::string& token)>;

class Client {
 public:
  explicit Client(Config config);

  const Config& config() const { return config_; }

  // Never fails: every failure is a view.
  ConnectionView GetStatus(const common::ContextPtr& ctx, const std::string& policy) const;

  // Runs `request` on each transport candidate in turn until the daemon answers.
  common::Status withControl(const common::ContextPtr& ctx, const std::string& policy,
                             const RequestFunction& request) const;

 private:
  Config config_;
};

bool isValidPolicy(const std::string& policy);

// One transport attempt, in the order IPC, TCP.
struct candidate {
  std::string kind;
  bool fallback = false;
  transports::Transport transport;
};

// Transports that cannot be built are skipped.
std::vector<candidate> buildCandidates(const std::string& policy, const credentials::Descriptor& descriptor,
                                       Duration timeout);

// The view for a failed descriptor or token load.
ConnectionView credentialFailure(const common::Error& error, const Config& config);

// The part of the API version before the first ".".
std::string major(const std::string& version);

}  // namespace nbr::backendclient
