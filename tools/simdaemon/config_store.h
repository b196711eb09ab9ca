#pragma once

// The daemon's configuration document: the settings with a revision that grows with every accepted
// write. A write names the revision it was based on; any other revision is a conflict. Not
// thread-safe: the control API holds its lock around every call.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace nbr::simdaemon {

class ConfigStore {
 public:
  static constexpr int kSchemaVersion = 1;

  ConfigStore();

  // {"schemaVersion", "revision", "settings"}.
  nlohmann::ordered_json document() const;
  uint64_t revision() const { return revision_; }
  const nlohmann::ordered_json& settings() const { return settings_; }

  // Checks `settings` against the document's shape (every key present with its type, unknown keys
  // dropped) and stores it as the next revision. Fails with the offending key's path.
  common::Status replace(const nlohmann::ordered_json& settings);
  // Back to the default settings, as a new revision.
  void reset();
  // Stores a change the daemon makes itself (benchmark results), as a new revision.
  void store(nlohmann::ordered_json settings);

  static const nlohmann::ordered_json& defaults();
  // `settings` conformed to the shape of the defaults, or the first problem found.
  static common::Result<nlohmann::ordered_json> conform(const nlohmann::ordered_json& settings);

 private:
  uint64_t revision_ = 1;
  nlohmann::ordered_json settings_;
};

}  // namespace nbr::simdaemon
