#include "engine_state.h"

namespace nbr::simdaemon {

EngineState EngineState::initial(bool running) {
  EngineState s;
  const char* state = running ? "running" : "stopped";
  s.engine = state;
  s.generation = running ? 1 : 0;
  s.components = {{"proxy", state}, {"dns", state}};
  if (running) s.dnsCacheUsedBytes = 4096;
  return s;
}

nlohmann::ordered_json EngineState::statusJson() const {
  using Json = nlohmann::ordered_json;
  Json components = Json::array();
  for (const EngineComponent& c : this->components) components.push_back(Json{{"name", c.name}, {"state", c.state}});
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
      {"components", std::move(components)},
      {"trial", Json{{"state", trialState}, {"message", trialMessage}}},
  };
}

}  // namespace nbr::simdaemon
