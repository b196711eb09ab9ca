#pragma once

// The control API's answers, before any fault is applied: bearer check, routes and their JSON.
// Thread-safe; every setter takes effect for the next request.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_identity.h"
#include "engine_state.h"

namespace nbr::simdaemon {

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ControlApi {
 public:
  ControlApi(std::string token, DaemonIdentity identity, EngineState engine);

  Reply answer(std::string_view method, std::string_view target, std::string_view authorization) const;

  void setVersions(std::string daemonVersion, std::string apiVersion);
  void setFeature(const std::string& name, std::optional<nlohmann::ordered_json> value);
  void setRejectAllTokens(bool reject);
  void patchStatus(nlohmann::ordered_json patch);
  void setListenerUp(const std::string& transport, bool up);

 private:
  bool authorized(std::string_view authorization) const;

  const std::string token_;
  mutable std::mutex mu_;
  DaemonIdentity identity_;
  EngineState engine_;
  nlohmann::ordered_json statusPatch_ = nlohmann::ordered_json::object();
  bool rejectAllTokens_ = false;
  std::atomic<bool> unixUp_{true};
  std::atomic<bool> tcpUp_{false};
};

// The error envelope {"error": {"code": ..., "message": ...}}; an empty code is left out.
nlohmann::ordered_json errorEnvelope(std::string_view code, std::string_view message);

}  // namespace nbr::simdaemon
