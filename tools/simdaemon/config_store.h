#pragma once

// The daemon's configuration document: the settings with a revision that grows with every accepted
// write. A write names the revision it was based on; any other revision is a conflict. Not
// thread-safe: the control API holds its lock around every call.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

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

  // Keeps the document in `path` from now on, as a daemon keeps its settings across restarts: a
  // document found there (one this store wrote) is taken up first.
  void persistIn(std::string path);
  // Back to the default settings, as a new revision.
  void reset();
  // Stores settings (already conformed) as the next revision.
  void store(nlohmann::ordered_json settings);

  static const nlohmann::ordered_json& defaults();
  // `settings` conformed to the shape of the defaults (every key present with its type, unknown
  // keys dropped), or the first problem found, named by the key's path.
  static common::Result<nlohmann::ordered_json> conform(const nlohmann::ordered_json& settings);

 private:
  void save() const;

  uint64_t revision_ = 1;
  nlohmann::ordered_json settings_;
  std::string path_;
};

}  // namespace nbr::simdaemon
