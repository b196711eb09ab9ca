#pragma once

// The control API's answers, before any fault is applied: bearer check, routing and the state
// behind every route. Thread-safe; every setter takes effect for the next request.

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_reply.h"
#include "cdn_benchmark.h"
#include "certificates.h"
#include "config_store.h"
#include "connection_table.h"
#include "daemon_identity.h"
#include "engine.h"
#include "log_ring.h"
#include "rule_catalog.h"
#include "stream_faults.h"
#include "user_files.h"

namespace nbr::simdaemon {

// One request as the routes see it.
struct ApiRequest {
  std::string method;
  std::string target;  // raw request target, query included
  std::string authorization;
  std::optional<std::string> idempotencyKey;  // the header, when sent (possibly empty)
  std::string body;
  std::string transport;  // "unix" or "tcp"
};

class ControlApi {
 public:
  ControlApi(std::string token, DaemonIdentity identity, bool engineRunning);

  Reply answer(const ApiRequest& request);

  void setVersions(std::string daemonVersion, std::string apiVersion);
  void setFeature(const std::string& name, std::optional<nlohmann::ordered_json> value);
  void setRejectAllTokens(bool reject);
  void patchStatus(nlohmann::ordered_json patch);
  void setListenerUp(const std::string& transport, bool up);

  // Runs (once the answer is written) when a client asks the daemon to shut down.
  void onShutdown(std::function<void()> fn);

  // The state behind the routes; `lock()` guards the first group.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  Engine& engine() { return engine_; }
  ConfigStore& config() { return config_; }
  RuleCatalog& rules() { return rules_; }
  UserFiles& userFiles() { return userFiles_; }
  Certificates& certificates() { return certificates_; }
  CdnBenchmark& cdnBenchmark() { return cdn_; }
  void setSupportPending(std::optional<std::pair<uint64_t, std::string>> page);
  // Thread-safe on their own.
  LogRing& logs() { return logs_; }
  ConnectionTable& connections() { return connections_; }
  StreamFaults& streamFaults() { return streamFaults_; }
  void setHeartbeatMs(int ms) { heartbeatMs_ = ms; }

 private:
  bool authorized(std::string_view authorization) const;
  // Each returns nullopt when the path is not theirs.
  std::optional<Reply> identityRoutes(const ApiRequest& r, const std::vector<std::string>& path);
  std::optional<Reply> configRoutes(const ApiRequest& r, const std::vector<std::string>& path);
  std::optional<Reply> engineRoutes(const ApiRequest& r, const std::vector<std::string>& path);
  std::optional<Reply> monitorRoutes(const ApiRequest& r, const std::vector<std::string>& path);
  std::optional<Reply> catalogRoutes(const ApiRequest& r, const std::vector<std::string>& path);
  std::optional<Reply> supportRoutes(const ApiRequest& r, const std::vector<std::string>& path);

  const std::string token_;
  std::mutex mu_;
  DaemonIdentity identity_;
  nlohmann::ordered_json statusPatch_ = nlohmann::ordered_json::object();
  bool rejectAllTokens_ = false;
  Engine engine_;
  ConfigStore config_;
  RuleCatalog rules_;
  UserFiles userFiles_;
  Certificates certificates_;
  CdnBenchmark cdn_;
  std::optional<std::pair<uint64_t, std::string>> supportPending_;
  std::function<void()> shutdownHandler_;
  bool shutdownAccepted_ = false;
  uint64_t requests_ = 0;

  std::atomic<bool> unixUp_{true};
  std::atomic<bool> tcpUp_{false};
  std::atomic<int> heartbeatMs_{15000};
  LogRing logs_;
  ConnectionTable connections_;
  StreamFaults streamFaults_;
};

// Helpers shared by the route files.
namespace routes {
// 405 naming the allowed methods.
Reply methodNotAllowed(std::string_view method, std::string_view allow);
// The request body as a JSON object, or a 400 reply.
std::variant<nlohmann::ordered_json, Reply> jsonBody(const ApiRequest& r);
}  // namespace routes

}  // namespace nbr::simdaemon
