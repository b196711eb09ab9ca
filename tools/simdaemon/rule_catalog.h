#pragma once

// The rule catalog: the rules the daemon knows, the packaged/active/candidate/previous catalog
// versions, staging an update and activating or rolling back a version. Not thread-safe: the
// control API holds its lock.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api_reply.h"
#include "operations.h"

namespace nbr::simdaemon {

struct RuleVersion {
  std::string state;
  std::string version;
  std::string sha256;
  int64_t size = 0;
  nlohmann::ordered_json toJson() const;
};

// What the next POST /v1/rules/update finds.
struct RuleUpdateBehaviour {
  std::string outcome = "staged";  // "staged", "already_staged" or "up_to_date"
  bool compatible = true;          // false: the candidate fails the runtime precheck
};

class RuleCatalog {
 public:
  RuleCatalog();

  // The listing (GET /v1/rules) with the selection of `settings` and the configuration revision.
  nlohmann::ordered_json listing(const nlohmann::ordered_json& settings, uint64_t revision,
                                 const std::string& message) const;
  Reply update();
  Reply status() const;
  Reply discardCandidate();
  // Activation ("activate") or rollback ("rollback") of the version with `sha256`; the caller
  // has checked the configuration revision.
  Reply activate(const std::string& kind, const std::string& sha256, const std::string& idempotencyKey,
                 uint64_t revision, OperationRegistry& operations);

  void setUpdateBehaviour(RuleUpdateBehaviour b) { behaviour_ = std::move(b); }

 private:
  nlohmann::ordered_json lifecycleJson() const;
  nlohmann::ordered_json compatibilityJson() const;

  RuleVersion packaged_;
  RuleVersion active_;
  std::optional<RuleVersion> candidate_;
  std::optional<RuleVersion> previous_;
  bool candidateCompatible_ = true;
  int nextVersion_ = 2;
  RuleUpdateBehaviour behaviour_;
};

}  // namespace nbr::simdaemon
