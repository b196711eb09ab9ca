#pragma once

// What the control service needs from the parts of the program that run the session-only daemon,
// send desktop notifications and follow the application update. Each is optional: the service
// works without it and the status then has nothing from that source.

#include <optional>
#include <string>

#include "backendclient/operation_records.h"
#include "backendclient/settings.h"
#include "backendclient/status_records.h"
#include "common/context.h"
#include "common/error.h"

namespace nbr::frontend {

// The session-only daemon.
class TransientDaemon {
 public:
  virtual ~TransientDaemon() = default;
  // Makes sure a daemon of the program's version answers, starting one for the session when
  // none does; blocks until it answers, the start failed or `ctx` ends.
  virtual common::Status Ensure(const common::ContextPtr& ctx) = 0;
  // Stops the daemon this program started, if any.
  virtual common::Status Stop(const common::ContextPtr& ctx) = 0;
  // The text of the last failed start, if the last start failed.
  virtual std::optional<std::string> lastStartError() = 0;
};

// Desktop notifications about the network service.
class EngineNotifier {
 public:
  virtual ~EngineNotifier() = default;
  virtual void notifyEngineFailure(const std::string& component, const std::string& code,
                                   const std::string& lastError) = 0;
  virtual void notifyDNSDriverWarning(const backendclient::ConnectionView& view) = 0;
  virtual void notifyEngineOperation(const backendclient::OperationResult& result) = 0;
  // A newer version of the program was found.
  virtual void notifyApplicationUpdate(bool /*success*/, bool /*available*/, const std::string& /*latestVersion*/,
                                       bool /*automatic*/) {}
};

// Learns the daemon's settings whenever they are read or written (the updater follows the
// proxy preference).
class ConfigObserver {
 public:
  virtual ~ConfigObserver() = default;
  virtual void configResult(const backendclient::ConfigResult& result) = 0;
};

}  // namespace nbr::frontend
