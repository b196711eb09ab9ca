#include "frontend/control/lifecycle_gate.h"

namespace nbr::frontend {

LifecycleGate::Admission::~Admission() {
  if (!lock_.owns_lock()) return;  // moved from
  gate_->running_ = false;
  lock_.unlock();
  gate_->released();
}

std::optional<LifecycleGate::Admission> LifecycleGate::beginLifecycleAction() {
  if (closing_) return std::nullopt;
  std::unique_lock lock(lifecycleMu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  // The program may have started closing while the lock was taken.
  if (closing_) return std::nullopt;
  running_ = true;
  return Admission(*this, std::move(lock));
}

LifecycleGate::Admission LifecycleGate::holdForShutdown() {
  closing_ = true;
  std::unique_lock lock(lifecycleMu_);
  running_ = true;
  return Admission(*this, std::move(lock));
}

bool LifecycleGate::closeWhenIdle(std::function<void()> ended) {
  closing_ = true;
  {
    std::lock_guard lock(endedMu_);
    ended_ = std::move(ended);
  }
  // An action admitted before the gate closed may end at any moment; taking the gate settles
  // whether one still runs (nothing is admitted any more, so only that action can hold it).
  std::unique_lock probe(lifecycleMu_, std::try_to_lock);
  if (probe.owns_lock()) {
    std::lock_guard lock(endedMu_);
    if (!ended_) return true;  // the action that just ended took it and calls it
    ended_ = nullptr;
    return false;
  }
  return true;
}

void LifecycleGate::released() {
  std::function<void()> ended;
  {
    std::lock_guard lock(endedMu_);
    ended.swap(ended_);
  }
  if (ended) ended();
}

}  // namespace nbr::frontend
