/*
 * Keeps a handoff's running flag, outcome, message and operation behind one shared mutex. A task
 * calls begin, then setPhase as it advances, then finish; readers get copies, so they hold no lock
 * afterwards.
 */
#include "frontend/control/backend_handoff_state.h"

#include <mutex>

namespace nbr::frontend {

std::pair<bool, std::string> BackendHandoffState::runningAndMessage() const {
  std::shared_lock lock(mu_);
  return {running_, message_};
}

HandoffOperation BackendHandoffState::operation() const {
  std::shared_lock lock(mu_);
  return operation_;
}

bool BackendHandoffState::running() const {
  std::shared_lock lock(mu_);
  return running_;
}

bool BackendHandoffState::failed() const {
  std::shared_lock lock(mu_);
  return failed_;
}

void BackendHandoffState::begin(uint64_t id, std::string phase, bool cancelable) {
  std::unique_lock lock(mu_);
  running_ = true;
  failed_ = false;
  message_.clear();
  operation_ = {id, std::move(phase), cancelable};
}

void BackendHandoffState::setPhase(std::string phase, bool cancelable) {
  std::unique_lock lock(mu_);
  operation_.phase = std::move(phase);
  operation_.cancelable = cancelable;
}

// Keeps id and phase for later readers, drops the message on success and withdraws cancelability,
// as nothing is left to cancel.
void BackendHandoffState::finish(bool success, std::string message) {
  std::unique_lock lock(mu_);
  running_ = false;
  failed_ = !success;
  message_ = success ? std::string() : std::move(message);
  operation_.cancelable = false;
}

}  // namespace nbr::frontend
