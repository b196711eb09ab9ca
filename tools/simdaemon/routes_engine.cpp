// Routes of engine actions, their operations and preflight trials.

#include "control_api.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

// Gives nullopt for a path that matches no route here. The revision handed to the engine is read
// under the same lock as the call, so the two belong together.
std::optional<Reply> ControlApi::engineRoutes(const ApiRequest& r, const std::vector<std::string>& path) {
  if (path.size() == 3 && path[1] == "engine") {
    if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
    std::lock_guard lock(mu_);
    // An absent key is passed as an empty string. The action name is not checked here, so the
    // engine decides on unknown ones.
    Reply reply = engine_.submit(path[2], r.idempotencyKey.value_or(""), config_.revision());
    if (reply.status == 202) {
      // The operation is read back from the reply text, so a 202 body must hold "operation" with a
      // string "message" and "id"; otherwise the conversion throws.
      Json op = Json::parse(reply.body)["operation"];
      logs_.append("info", "engine", "engine." + path[2], op["message"].get<std::string>(), Json{{"action", path[2]}},
                   op["id"].get<std::string>());
    }
    return reply;
  }
  if (path.size() == 3 && path[1] == "operations") {
    if (r.method != "GET") return routes::methodNotAllowed(r.method, "GET");
    std::lock_guard lock(mu_);
    return engine_.operation(path[2]);
  }
  if (path.size() == 3 && path[1] == "trial" && path[2] == "prepare") {
    if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
    std::lock_guard lock(mu_);
    return engine_.prepareTrial(config_.revision());
  }
  if (path.size() == 2 && path[1] == "trial") {
    if (r.method != "DELETE") return routes::methodNotAllowed(r.method, "DELETE");
    std::lock_guard lock(mu_);
    return engine_.endTrial();
  }
  return std::nullopt;
}

}  // namespace nbr::simdaemon
