#pragma once

// The operations the daemon tracks (engine actions, rule activations): an operation runs until
// its finishing time and then ends as succeeded or failed. Identical idempotency keys return the
// operation already made for that key. Not thread-safe: the control API holds its lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nbr::simdaemon {

struct Operation {
  std::string id;
  std::string action;
  std::string state = "running";  // running, succeeded, failed
  std::string startedAt;
  std::string finishedAt;
  uint64_t configRevision = 0;
  std::string failedComponent;
  std::string errorCode;
  std::string message;
  std::string detail;
  bool recovered = false;
  bool noop = false;

  // When it ends, and how; used while it runs.
  std::chrono::steady_clock::time_point finishAt;
  bool willSucceed = true;
  std::string doneMessage;

  nlohmann::ordered_json toJson() const;
};

class OperationRegistry {
 public:
  // Keeps at most this many finished operations.
  static constexpr size_t kCapacity = 1000;

  void setIdPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  // The operation made earlier for `key` (never for an empty key).
  Operation* forKey(const std::string& key);
  // Records a new operation under a fresh ID.
  Operation& add(Operation op, const std::string& key);
  Operation* find(const std::string& id);
  // The running operation, if any.
  Operation* running();

 private:
  std::string prefix_ = "op-";
  uint64_t next_ = 1;
  std::map<uint64_t, Operation> byNumber_;
  std::map<std::string, uint64_t> byId_;
  std::map<std::string, std::string> byKey_;
};

}  // namespace nbr::simdaemon
