/*
 * Builds the engine's starting state and turns the state into the JSON that clients read. Both
 * converters only read the fields: reloadRequired and the trial's current revision must be brought
 * up to date before statusJson, as Engine::status does.
 */
#include "engine_state.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

// Zero revisions and empty texts are left out, so an inactive trial has just "state" and
// "message".
Json TrialState::toJson() const {
  Json j{{"state", state}};
  if (checkedRevision != 0) j["checkedRevision"] = checkedRevision;
  if (currentRevision != 0) j["currentRevision"] = currentRevision;
  if (!checkedAt.empty()) j["checkedAt"] = checkedAt;
  if (!failedComponent.empty()) j["failedComponent"] = failedComponent;
  if (!errorCode.empty()) j["errorCode"] = errorCode;
  if (!detail.empty()) j["detail"] = detail;
  j["message"] = message;
  return j;
}

EngineState EngineState::initial(bool running) {
  EngineState s;
  const char* state = running ? "running" : "stopped";
  s.engine = state;
  s.generation = running ? 1 : 0;
  // The fields go by position: name, state, message, detail, warning, warningId. Engine looks
  // components up by these names, for DNS warnings and failures.
  s.components = {{"proxy", state, "", "", "", ""}, {"dns", state, "", "", "", ""}};
  if (running) {
    s.dnsCacheUsedBytes = 4096;
    s.activeHosts = true;
  }
  return s;
}

Json EngineState::statusJson() const {
  Json list = Json::array();
  for (const EngineComponent& c : components) {
    Json j{{"name", c.name}, {"state", c.state}};
    if (!c.message.empty()) j["message"] = c.message;
    if (!c.detail.empty()) j["detail"] = c.detail;
    if (!c.warning.empty()) j["warning"] = c.warning;
    if (!c.warningId.empty()) j["warningId"] = c.warningId;
    list.push_back(std::move(j));
  }
  // Unlike the optional component texts, these keys are always present: with no operation running,
  // currentOperation is null, and an empty lastError is sent as "".
  return Json{
      {"daemon", "running"},
      {"engine", engine},
      {"generation", generation},
      {"currentOperation", currentOperation ? Json(*currentOperation) : Json(nullptr)},
      {"configRevision", configRevision},
      {"reloadRequired", reloadRequired},
      {"activeHosts", activeHosts},
      {"activeDNSMode", activeDNSMode},
      {"dnsCache", Json{{"usedBytes", dnsCacheUsedBytes}, {"totalBytes", dnsCacheTotalBytes}}},
      {"activeProxyMode", activeProxyMode},
      {"lastError", lastError},
      {"failedComponent", failedComponent},
      {"components", std::move(list)},
      {"trial", trial.toJson()},
  };
}

}  // namespace nbr::simdaemon
