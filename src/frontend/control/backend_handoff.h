#pragma once

// The background task that brings the backend to the program's own version at start-up, its
// phase as the status and the engine actions read it, its record file and its completion event.
// One task at most; the service actions take over from it safely.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace nbr::frontend {

using namespace std::chrono_literals;

inline constexpr const char* HandoffCompleteEvent = "nbr:backend-handoff-complete";
inline constexpr std::chrono::milliseconds HandoffTakeoverLimit = 720s;

namespace handoffphase {
inline constexpr const char* Checking = "checking";
inline constexpr const char* WaitingForService = "waiting_for_service";
inline constexpr const char* StoppingOldDaemon = "stopping_old_daemon";
inline constexpr const char* Committing = "committing";
inline constexpr const char* Staging = "staging";
inline constexpr const char* WaitingForReadiness = "waiting_for_readiness";
inline constexpr const char* Completed = "completed";
inline constexpr const char* Failed = "failed";
inline constexpr const char* Pending = "handoff_pending";  // written with a new record
}  // namespace handoffphase

struct HandoffOperation {
  uint64_t id = 0;  // 0: no handoff was ever started
  std::string phase;
  bool cancelable = false;
};

class BackendHandoff {
 public:
  using Reconcile = std::function<common::Status(const common::ContextPtr&)>;
  using Emit = std::function<void(const std::string&, const common::Json&)>;

  // `recordPath` may be empty (no cache folder): phases are then not recorded. A task ends
  // when `life` does.
  BackendHandoff(std::string recordPath, std::string version, Emit emit,
                 common::ContextPtr life = common::Context::background());
  // Cancels a running task and waits for it.
  ~BackendHandoff();
  BackendHandoff(const BackendHandoff&) = delete;
  BackendHandoff& operator=(const BackendHandoff&) = delete;

  // Readers (status, engine actions, tray).
  std::pair<bool, std::string> runningAndMessage() const;
  HandoffOperation operation() const;
  bool running() const;
  // No task runs and the last one failed with a message.
  bool backendHandoffFailed() const;

  // Starts `reconcile` on the task unless a task runs; false when it did not start.
  bool startBackendHandoff(Reconcile reconcile);
  // Cancels the task, whatever its phase, and waits for its end.
  void stopBackendHandoff();
  // Before a service action: the task ends silently (cancelled where its phase allows, else
  // waited for, at most `limit`).
  common::Status finishBackendHandoffBeforeServiceAction(std::chrono::milliseconds limit = HandoffTakeoverLimit);
  // Called by the reconciliation as it moves on; recorded in the file too.
  void setBackendHandoffPhase(const std::string& phase, bool cancelable);

  const std::string& path() const { return path_; }

 private:
  void run(common::ContextPtr ctx, Reconcile reconcile, std::promise<void> done);
  // Caller holds mu_ exclusively.
  common::Status persistBackendHandoffState(const std::string& phase, const std::string& error);

  const std::string path_;
  const std::string version_;
  const Emit emit_;
  const common::ContextPtr life_;

  mutable std::shared_mutex mu_;
  bool running_ = false;
  uint64_t id_ = 0;
  std::string phase_;
  bool cancelable_ = false;
  std::string message_;
  common::ContextPtr cancel_;  // the running task's context
  std::shared_future<void> done_;
  bool silent_ = false;

  std::mutex threadMu_;
  std::thread thread_;  // the last task's; joined before the next one starts
};

}  // namespace nbr::frontend
