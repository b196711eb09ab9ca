/*
 * Stores operations by a rising number, with two indexes that lead from ID and idempotency key
 * back to it. All three maps change together in add, which also drops the oldest operations beyond
 * the capacity.
 */
#include "operations.h"

#include <cstdio>

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

Json Operation::toJson() const {
  Json j{{"id", id}, {"action", action}, {"state", state}, {"startedAt", startedAt}};
  if (!finishedAt.empty()) j["finishedAt"] = finishedAt;
  if (configRevision != 0) j["configRevision"] = configRevision;
  if (!failedComponent.empty()) j["failedComponent"] = failedComponent;
  if (!errorCode.empty()) j["errorCode"] = errorCode;
  j["message"] = message;
  if (!detail.empty()) j["detail"] = detail;
  j["recovered"] = recovered;
  j["noop"] = noop;
  return j;
}

Operation* OperationRegistry::forKey(const std::string& key) {
  if (key.empty()) return nullptr;
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : find(it->second);
}

Operation& OperationRegistry::add(Operation op, const std::string& key) {
  uint64_t number = next_++;
  char digits[24];
  // Six digits is a minimum width: number 7 gives "op-000007" with the default prefix, and 1000000
  // simply takes seven.
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(number));
  op.id = prefix_ + digits;
  byId_[op.id] = number;
  if (!key.empty()) byKey_[key] = op.id;
  Operation& stored = byNumber_[number] = std::move(op);
  // The number sorts oldest first, so the new operation is not the one dropped, and map references
  // survive other erasures, which keeps `stored` valid. The operation itself goes last because
  // both index clean-ups read its ID. Its key is forgotten too and can then start a new operation.
  while (byNumber_.size() > kCapacity) {
    auto oldest = byNumber_.begin();
    byId_.erase(oldest->second.id);
    std::erase_if(byKey_, [&](const auto& kv) { return kv.second == oldest->second.id; });
    byNumber_.erase(oldest);
  }
  return stored;
}

Operation* OperationRegistry::find(const std::string& id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return nullptr;
  auto op = byNumber_.find(it->second);
  return op == byNumber_.end() ? nullptr : &op->second;
}

Operation* OperationRegistry::running() {
  for (auto& [n, op] : byNumber_)
    if (op.state == "running") return &op;
  return nullptr;
}

}  // namespace nbr::simdaemon
