#pragma once

// What the simulated daemon says about its engine in /v1/status.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nbr::simdaemon {

struct EngineComponent {
  std::string name;
  std::string state;
  std::string message;
  std::string detail;
  std::string warning;
  std::string warningId;
};

struct TrialState {
  std::string state = "inactive";
  uint64_t checkedRevision = 0;
  uint64_t currentRevision = 0;
  std::string checkedAt;
  std::string failedComponent;
  std::string errorCode;
  std::string detail;
  std::string message = "未进行试运行";

  nlohmann::ordered_json toJson() const;
};

struct EngineState {
  std::string engine = "stopped";  // running, starting, stopping, reloading, stopped, failed
  uint64_t generation = 0;
  std::optional<std::string> currentOperation;  // null while no operation runs
  uint64_t configRevision = 1;
  bool reloadRequired = false;
  bool activeHosts = false;
  std::string activeDNSMode = "redirect";
  uint64_t dnsCacheUsedBytes = 0;
  uint32_t dnsCacheTotalBytes = 33554432;
  std::string activeProxyMode = "local";
  std::string lastError;
  std::string failedComponent;
  std::vector<EngineComponent> components;
  TrialState trial;

  // The state right after start: the network service runs only when it was asked to start.
  static EngineState initial(bool running);

  // The /v1/status answer, keys in the protocol's order.
  nlohmann::ordered_json statusJson() const;
};

}  // namespace nbr::simdaemon
