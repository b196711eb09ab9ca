#pragma once

// The three user-editable files ("pac_user", "dns_hosts", "dns_blacklist"): content, import
// preview and guarded import (the expected SHA-256 of the current file must match). Not
// thread-safe: the control API holds its lock.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "api_reply.h"

namespace nbr::simdaemon {

class UserFiles {
 public:
  UserFiles();

  static bool validSlot(const std::string& slot);
  Reply content(const std::string& slot) const;
  Reply preview(const std::string& slot, const nlohmann::ordered_json& body) const;
  // `engineRunning` picks the runtime state unless one was forced.
  Reply import(const std::string& slot, const nlohmann::ordered_json& body, bool engineRunning);

  // Forces the runtime state of later imports ("stored", "applied", "pending_runtime_apply");
  // an empty state goes back to the automatic choice.
  void setRuntime(std::string state, std::string message);

 private:
  struct File {
    std::string fileName;
    bool exists = false;
    std::string content;
  };
  nlohmann::ordered_json statusJson(const std::string& slot) const;

  std::map<std::string, File> files_;
  std::string runtimeState_;
  std::string runtimeMessage_;
  uint64_t imports_ = 0;
};

}  // namespace nbr::simdaemon
