// Routes of the rule catalog and of the user files.

#include "control_api.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

// Expects a path of at least two parts, since path[1] is read unchecked. Gives nullopt when no
// route matches the path, while a known path with the wrong method gets a reply at once.
std::optional<Reply> ControlApi::catalogRoutes(const ApiRequest& r, const std::vector<std::string>& path) {
  if (path[1] == "rules") {
    // The listing and its reload share one branch: the number of path parts picks the method, and
    // a reload adds a log entry and a message to the same listing.
    if (path.size() == 2 || (path.size() == 3 && path[2] == "reload")) {
      bool reload = path.size() == 3;
      if (r.method != (reload ? "POST" : "GET")) return routes::methodNotAllowed(r.method, reload ? "POST" : "GET");
      std::lock_guard lock(mu_);
      if (reload) logs_.append("info", "rules", "rules.reloaded", "规则目录已重新加载");
      return jsonReply(200, rules_.listing(config_.settings(), config_.revision(), reload ? "规则目录已重新加载" : ""));
    }
    if (path[2] != "update") return std::nullopt;
    if (path.size() == 3) {
      if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
      std::lock_guard lock(mu_);
      return rules_.update();
    }
    if (path.size() != 4) return std::nullopt;
    if (path[3] == "status") {
      if (r.method != "GET") return routes::methodNotAllowed(r.method, "GET");
      std::lock_guard lock(mu_);
      return rules_.status();
    }
    if (path[3] == "candidate") {
      if (r.method != "DELETE") return routes::methodNotAllowed(r.method, "DELETE");
      std::lock_guard lock(mu_);
      return rules_.discardCandidate();
    }
    if (path[3] == "activate" || path[3] == "rollback") {
      if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
      auto parsed = routes::jsonBody(r);
      if (auto* bad = std::get_if<Reply>(&parsed)) return std::move(*bad);
      const Json& body = std::get<Json>(parsed);
      auto revision = body.find("revision");
      auto sha = body.find("sha256");
      // Zero passes, but -1, 1.0 or "3" is refused, because the JSON type must be an unsigned
      // integer.
      if (revision == body.end() || !revision->is_number_unsigned())
        return errorReply(400, "invalid_request", "请求缺少配置版本", Json{{"field", "revision"}});
      if (sha == body.end() || !sha->is_string() || sha->get<std::string>().empty())
        return errorReply(400, "invalid_request", "请求缺少规则摘要", Json{{"field", "sha256"}});
      // The key is optional. A missing one, or one that is not a string, leaves it empty and
      // raises no error.
      std::string key;
      if (auto it = body.find("idempotencyKey"); it != body.end() && it->is_string()) key = it->get<std::string>();
      // Held from the revision check to the end of the activation, so no other route that takes
      // mu_ can change the configuration in between. The body is checked before it, as that needs
      // no shared state.
      std::lock_guard lock(mu_);
      if (revision->get<uint64_t>() != config_.revision())
        return errorReply(409, "config_revision_conflict", "配置已被其他客户端修改，请重新加载",
                          Json{{"currentConfig", config_.document()}});
      // path[3] is "activate" or "rollback" here and doubles as the kind. The activation does not
      // touch config_, so a retry can send the same revision again.
      Reply reply = rules_.activate(path[3], sha->get<std::string>(), key, config_.revision(), engine_.operations());
      if (reply.status == 200) logs_.append("info", "rules", "rules." + path[3], "规则版本已切换");
      return reply;
    }
    return std::nullopt;
  }

  if (path[1] == "user-files" && path.size() >= 3) {
    const std::string& slot = path[2];
    // Covers all the user file routes, so the slot and the engine state seen by an import cannot
    // change under other holders of mu_.
    std::lock_guard lock(mu_);
    if (path.size() == 3) {
      if (r.method != "PUT") return routes::methodNotAllowed(r.method, "PUT");
      auto parsed = routes::jsonBody(r);
      if (auto* bad = std::get_if<Reply>(&parsed)) return std::move(*bad);
      Reply reply = userFiles_.import(slot, std::get<Json>(parsed), engine_.running());
      if (reply.status == 200)
        logs_.append("info", "userfiles", "userfile.imported", "用户文件已导入", Json{{"slot", slot}});
      return reply;
    }
    if (path.size() == 4 && path[3] == "content") {
      if (r.method != "GET") return routes::methodNotAllowed(r.method, "GET");
      return userFiles_.content(slot);
    }
    // A preview is neither logged nor told whether the engine runs, unlike the import above.
    if (path.size() == 5 && path[3] == "import" && path[4] == "preview") {
      if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
      auto parsed = routes::jsonBody(r);
      if (auto* bad = std::get_if<Reply>(&parsed)) return std::move(*bad);
      return userFiles_.preview(slot, std::get<Json>(parsed));
    }
  }
  return std::nullopt;
}

}  // namespace nbr::simdaemon
