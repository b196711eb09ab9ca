#pragma once

// The engine's state machine: start, stop and reload run as operations that finish after a set
// time, succeeded or failed; preflight trials; the status document. Not thread-safe: the control
// API holds its lock around every call.

#include <string>

#include "api_reply.h"
#include "engine_state.h"
#include "operations.h"

namespace nbr::simdaemon {

// How the next engine operations end.
struct EngineBehaviour {
  int durationMs = 200;
  bool succeed = true;
  std::string failedComponent = "proxy";
  std::string detail = "listen tcp 127.0.0.1:443: bind: address already in use";
};

// How the next trial preparations end.
struct TrialBehaviour {
  bool fail = false;
  std::string failedComponent = "dns";
  std::string detail = "nft: table inet nbr_dns: operation not permitted";
};

class Engine {
 public:
  explicit Engine(bool running);

  // POST /v1/engine/{action}: 202 with the operation (the same one again for a repeated key).
  Reply submit(const std::string& action, const std::string& idempotencyKey, uint64_t configRevision);
  // GET /v1/operations/{id}.
  Reply operation(const std::string& id);
  Reply prepareTrial(uint64_t configRevision);
  Reply endTrial();
  // The status document for the given configuration revision.
  nlohmann::ordered_json status(uint64_t configRevision);
  // Ends every operation whose time has come.
  void advance();

  void setBehaviour(EngineBehaviour b) { behaviour_ = std::move(b); }
  void setTrialBehaviour(TrialBehaviour b) { trialBehaviour_ = std::move(b); }
  // A warning on the "dns" component; empty texts remove it.
  void setDnsWarning(std::string warning, std::string warningId);
  void setOperationIdPrefix(std::string prefix) { operations_.setIdPrefix(std::move(prefix)); }
  bool running() const { return state_.engine == "running"; }
  EngineState& state() { return state_; }
  OperationRegistry& operations() { return operations_; }

 private:
  void finish(Operation& op);
  void setComponents(const std::string& state);

  EngineState state_;
  OperationRegistry operations_;
  EngineBehaviour behaviour_;
  TrialBehaviour trialBehaviour_;
  uint64_t appliedRevision_ = 0;
};

}  // namespace nbr::simdaemon
