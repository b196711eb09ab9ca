#pragma once

// Keeps the tray's service item current and runs its actions one at a time. A refresh task reads
// the status every tick (and at once after an action); while an action runs, refreshes are skipped
// and further clicks ignored, and a refresh that overlapped an action is discarded (revision).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "frontend/control/tray_state.h"

namespace nbr::frontend {

struct TrayTimings {
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds statusTimeout{3000};
};

class TrayServiceController {
 public:
  using StatusFn = std::function<TrayServiceState(const common::ContextPtr&)>;
  using RunFn = std::function<common::Status(const common::ContextPtr&, const std::string& action)>;
  using FailureFn = std::function<void(const std::string& action, const common::Error&)>;
  using UpdateFn = std::function<void(const TrayServiceState&)>;

  TrayServiceController(StatusFn status, RunFn run, FailureFn failure, TrayTimings timings = {});
  // Closes and waits for the refresh and action tasks.
  ~TrayServiceController();

  // Set before start; called with every new state (outside the controller's lock, in order).
  void setUpdate(UpdateFn update);
  void start();
  void close();
  void refresh();
  void activate(const std::string& action);
  TrayServiceState readStatus();
  TrayServiceState state() const;
  uint64_t revision() const;
  bool closed() const { return ctx_->err().has_value(); }

 private:
  void publish();
  void refreshLoop();
  void runAction(std::string action);

  StatusFn status_;
  RunFn run_;
  FailureFn failure_;
  TrayTimings timings_;
  UpdateFn update_;
  common::ContextPtr ctx_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  TrayServiceState state_;
  bool busy_ = false;
  uint64_t revision_ = 0;
  bool wake_ = false;
  bool started_ = false;

  std::mutex publishMu_;  // keeps updates in order without holding mu_ over the hook
  std::thread refresher_;
  std::thread action_;
};

}  // namespace nbr::frontend
