/*
 * Keeps faults in the order they were added and hands each request a copy of the first match.
 */
#include "fault_set.h"

namespace nbr::simdaemon {

void FaultSet::add(Fault fault) {
  // A stored zero would never be counted down in take and so would match without end.
  if (fault.times == 0) return;
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void FaultSet::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<Fault> FaultSet::take(const std::string& path, const std::string& transport) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->route != "*" && it->route != path) continue;
    if (it->transport != "*" && it->transport != transport) continue;
    Fault applied = *it;
    // A negative count is never lowered, so that fault lasts until clear.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return applied;
  }
  return std::nullopt;
}

}  // namespace nbr::simdaemon
