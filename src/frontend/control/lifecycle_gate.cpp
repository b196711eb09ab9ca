#include "frontend/control/lifecycle_gate.h"

namespace nbr::frontend {

std::optional<LifecycleGate::Admission> LifecycleGate::beginLifecycleAction() {
  if (closing_) return std::nullopt;
  Admission lock(lifecycleMu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  // The program may have started closing while the lock was taken.
  if (closing_) return std::nullopt;
  return lock;
}

LifecycleGate::Admission LifecycleGate::holdForShutdown() {
  closing_ = true;
  return Admission(lifecycleMu_);
}

}  // namespace nbr::frontend
