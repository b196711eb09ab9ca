#pragma once

// Lets one lifecycle action (service maintenance, an engine action, stopping before quitting)
// run at a time. A second action is refused at once, never queued.

#include <atomic>
#include <mutex>
#include <optional>

#include "common/error_codes.h"

namespace nbr::frontend {

class LifecycleGate {
 public:
  // Held by an admitted action until it is destroyed.
  using Admission = std::unique_lock<std::mutex>;

  // Empty when another action runs or the program is closing.
  std::optional<Admission> beginLifecycleAction();

  // From now on nothing is admitted.
  void close() { closing_ = true; }
  // Closes the gate and waits for a running action to end (the program is quitting).
  Admission holdForShutdown();
  bool closing() const { return closing_; }

 private:
  std::mutex lifecycleMu_;
  std::atomic<bool> closing_{false};
};

inline constexpr const char* kActionInProgressCode = errc::ApplicationActionInProgress;
inline constexpr const char* kActionInProgressMessage = "程序正在执行其他服务操作";

}  // namespace nbr::frontend
