#pragma once

// How the program makes the backend its own: the start-up reconciliation (keep, wait, start for
// the session, or hand over to the own version), the daemon setting that starts the network
// service when the daemon launches, putting a running network service back, and stopping the
// backend safely according to who owns it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "backendclient/client.h"
#include "common/context.h"
#include "common/error.h"
#include "frontend/control/backend_handoff.h"
#include "frontend/control/seams.h"
#include "serviceinstall/manager/manager.h"

namespace nbr::frontend {

using namespace std::chrono_literals;

// Every wait of the ownership procedures, named once; tests shrink them.
struct BackendTimings {
  std::chrono::milliseconds snapshot = 8s;            // service snapshot at the start of a handoff
  std::chrono::milliseconds status = 6s;              // status, settings and operation requests
  std::chrono::milliseconds ensureTransient = 30s;    // starting a session-only daemon
  std::chrono::milliseconds serviceStartWait = 15s;   // an installed service still coming up
  std::chrono::milliseconds servicePoll = 200ms;      //   polled this often
  std::chrono::milliseconds servicePollStatus = 2s;   //   each poll's status request
  std::chrono::milliseconds stopForHandoff = 120s;    // stopping the old backend
  std::chrono::milliseconds install = 600s;           // the service install (polkit dialog included)
  std::chrono::milliseconds readinessStatus = 10s;    // the status that checks the new backend
  std::chrono::milliseconds suppressStatus = 3s;      // status before pausing the launch setting
  std::chrono::milliseconds trial = 190s;             // the start's preparation
  std::chrono::milliseconds restoreWait = 45s;        // a restored start to finish
  std::chrono::milliseconds restorePoll = 250ms;      //   polled this often
  std::chrono::milliseconds restartTransient = 20s;   // bringing a session-only daemon back
  std::chrono::milliseconds stopPoll = 200ms;         // a network service stop to finish
  std::chrono::milliseconds shutdownWait = 20s;       // a daemon asked to exit to go away
  std::chrono::milliseconds shutdownPollStatus = 2s;  //   each poll's status request
  std::chrono::milliseconds shutdownPoll = 100ms;     //   polled this often
};

inline constexpr int SettingsWriteAttempts = 3;
inline constexpr const char* EngineStateRestoreFailed = "engine_state_restore_failed";

// A failed restore: an error code and a message, both empty on success.
struct RestoreOutcome {
  std::string code;
  std::string message;
  explicit operator bool() const { return code.empty(); }
};

class BackendOwner {
 public:
  using RestoreFunction = std::function<common::Status()>;
  using StopFunction = std::function<common::Status(const common::ContextPtr&)>;

  // `client` is null when the control client could not be configured; `services` and
  // `transient` may be null where the platform has none. The requests that have time-outs of
  // their own (not the caller's) still end when `life` does.
  BackendOwner(const backendclient::Client* client, std::shared_ptr<serviceinstall::Manager> services,
               std::shared_ptr<TransientDaemon> transient, BackendHandoff& handoff, std::string ownVersion,
               BackendTimings timings = {}, common::ContextPtr life = common::Context::background());

  common::Status reconcilePlatformBackend(const common::ContextPtr& ctx);

  common::Status setDaemonAutoStart(bool enabled);
  common::Result<RestoreFunction> suppressDaemonAutoStart();
  common::Result<RestoreFunction> suppressDaemonAutoStartForTransition();
  // After the service is gone: the launch setting back on (through a session-only daemon if
  // need be), and the network service started again if `wasRunning` and it does not run.
  common::Status restoreDaemonAutoStart(bool wasRunning);

  serviceinstall::ActionResult installBackendForGUITransition(const common::ContextPtr& ctx);
  serviceinstall::ActionResult runInstalledBackendTransition(
      const common::ContextPtr& ctx, const std::function<common::Result<RestoreFunction>()>& suppress,
      const std::function<serviceinstall::ActionResult(const common::ContextPtr&)>& install,
      const std::function<common::Status(const common::ContextPtr&)>& ensureTransient);

  RestoreOutcome restoreRunningEngine();
  bool engineIsRunning();
  bool backendIsOnline();
  void restartTransient();

  common::Status stopBackendForHandoff(const common::ContextPtr& ctx);
  common::Status stopBackendAccordingToOwnership(const common::ContextPtr& ctx, const StopFunction& stopManaged,
                                                 const StopFunction& stopTransient,
                                                 const serviceinstall::Snapshot& snapshot);
  common::Status stopManagedEngineAndWait(const common::ContextPtr& ctx);
  common::Status stopTransientBackendAndWait(const common::ContextPtr& ctx);
  common::Status stopBackendAndWait(const common::ContextPtr& ctx);

  // Ensures the session-only daemon (an error when there is none).
  common::Status ensureTransient(const common::ContextPtr& ctx);
  // The service snapshot (an empty one without a service manager).
  serviceinstall::Snapshot snapshot(const common::ContextPtr& ctx);
  backendclient::ConnectionView status(const common::ContextPtr& ctx);

  const BackendTimings& timings() const { return timings_; }
  const std::shared_ptr<serviceinstall::Manager>& services() const { return services_; }
  const std::shared_ptr<TransientDaemon>& transient() const { return transient_; }

 private:
  const backendclient::Client* client_;
  std::shared_ptr<serviceinstall::Manager> services_;
  std::shared_ptr<TransientDaemon> transient_;
  BackendHandoff& handoff_;
  const std::string own_;
  const BackendTimings timings_;
  const common::ContextPtr life_;

  // A context of its own that ends after `d` (for requests that must not end with the caller's).
  common::ContextPtr freshContext(std::chrono::milliseconds d) const;
};

// Waits `d`; the context's error when it ends first.
common::Status waitContext(const common::ContextPtr& ctx, std::chrono::milliseconds d);
// A context that ends after `d`, whoever called.
common::ContextPtr freshContext(std::chrono::milliseconds d);

}  // namespace nbr::frontend
