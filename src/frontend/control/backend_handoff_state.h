#pragma once

// The state of the backend handoff as the status and the engine actions read it. The handoff
// task writes it; readers take the lock for reading, so a field is never seen half-written.

#include <cstdint>
#include <shared_mutex>
#include <string>

namespace nbr::frontend {

struct HandoffOperation {
  uint64_t id = 0;  // 0: no handoff known
  std::string phase;
  bool cancelable = false;
};

class BackendHandoffState {
 public:
  // Running flag and message, read together.
  std::pair<bool, std::string> runningAndMessage() const;
  HandoffOperation operation() const;
  bool running() const;
  // The last handoff ended without success.
  bool failed() const;

  // Writers (the handoff task).
  void begin(uint64_t id, std::string phase, bool cancelable);
  void setPhase(std::string phase, bool cancelable);
  void finish(bool success, std::string message);

 private:
  mutable std::shared_mutex mu_;
  bool running_ = false;
  bool failed_ = false;
  std::string message_;
  HandoffOperation operation_;
};

}  // namespace nbr::frontend
