#pragma once

// Lets one lifecycle action (service maintenance, an engine action, stopping before quitting)
// run at a time. A second action is refused at once, never queued.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "common/error_codes.h"

namespace nbr::frontend {

class LifecycleGate {
 public:
  // Held by an admitted action until it is destroyed.
  class Admission {
   public:
    Admission(Admission&& other) noexcept = default;
    Admission& operator=(Admission&&) = delete;
    ~Admission();

   private:
    friend class LifecycleGate;
    Admission(LifecycleGate& gate, std::unique_lock<std::mutex> lock) : gate_(&gate), lock_(std::move(lock)) {}
    LifecycleGate* gate_;
    std::unique_lock<std::mutex> lock_;
  };

  // Empty when another action runs or the program is closing.
  std::optional<Admission> beginLifecycleAction();
  // Whether an admitted action runs. Only looks: it never takes the gate, so asking can never
  // make an action be refused.
  bool actionRunning() const { return running_; }

  // From now on nothing is admitted.
  void close() { closing_ = true; }
  // Closes the gate and waits for a running action to end (the program is quitting).
  Admission holdForShutdown();
  // Closes the gate. True when an action still runs: `ended` then runs once, on that action's
  // thread, when it ends. False when none runs (`ended` is not called).
  bool closeWhenIdle(std::function<void()> ended);
  bool closing() const { return closing_; }

 private:
  void released();

  std::mutex lifecycleMu_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> running_{false};
  std::mutex endedMu_;  // guards ended_
  std::function<void()> ended_;
};

inline constexpr const char* kActionInProgressCode = errc::ApplicationActionInProgress;
inline constexpr const char* kActionInProgressMessage = "程序正在执行其他服务操作";

}  // namespace nbr::frontend
