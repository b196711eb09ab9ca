// Routes of the configuration document and of CDN benchmarks, which write it too.

#include "control_api.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

namespace {

// The revision a write was based on, or a 400 reply.
std::variant<uint64_t, Reply> baseRevision(const Json& body) {
  // A revision of the wrong type is answered just like a missing one.
  auto it = body.find("revision");
  if (it == body.end() || !it->is_number_unsigned())
    return errorReply(400, "invalid_request", "请求缺少配置版本", Json{{"field", "revision"}});
  return it->get<uint64_t>();
}

// Sends the whole current document along, so that a client can redo its edit on it without another
// GET. Call it with mu_ held, as it reads the store.
Reply conflict(const ConfigStore& config) {
  return errorReply(409, "config_revision_conflict", "配置已被其他客户端修改，请重新加载",
                    Json{{"currentConfig", config.document()}});
}

// The `settings` member conformed to the document's shape, or a 400 reply naming the key.
std::variant<Json, Reply> settingsOf(const Json& body) {
  auto it = body.find("settings");
  if (it == body.end()) return errorReply(400, "config_invalid", "请求缺少配置内容", Json{{"field", "settings"}});
  auto conformed = ConfigStore::conform(*it);
  if (!conformed) {
    std::string text = conformed.error().text();
    // The field is the part of the error text before its first colon: "cdn: wrong type" would give
    // "cdn". With no colon, find returns npos and the whole text is used.
    return errorReply(400, "config_invalid", "配置内容无效：" + text, Json{{"field", text.substr(0, text.find(':'))}});
  }
  return std::move(*conformed);
}

}  // namespace

// Every write here except DELETE works as compare and store: the client names the revision it
// started from, and a different current one gives a 409 and changes nothing.
std::optional<Reply> ControlApi::configRoutes(const ApiRequest& r, const std::vector<std::string>& path) {
  if (path.size() == 2 && path[1] == "config") {
    std::lock_guard lock(mu_);
    if (r.method == "GET") return jsonReply(200, Json{{"config", config_.document()}});
    if (r.method == "DELETE") {
      // A reset asks for no revision, so it goes through whatever the client last saw. The log
      // entry and the reply read the store afterwards and so show the defaults.
      config_.reset();
      logs_.append("info", "config", "config.reset", "配置已恢复默认值", Json{{"revision", config_.revision()}});
      return jsonReply(
          200, Json{{"message", "config.json 及其备份已删除，当前配置已恢复默认值"}, {"config", config_.document()}});
    }
    if (r.method != "PATCH") return routes::methodNotAllowed(r.method, "GET, PATCH, DELETE");
    auto parsed = routes::jsonBody(r);
    if (auto* bad = std::get_if<Reply>(&parsed)) return std::move(*bad);
    const Json& body = std::get<Json>(parsed);
    auto revision = baseRevision(body);
    if (auto* bad = std::get_if<Reply>(&revision)) return std::move(*bad);
    // Compared before the settings are looked at, so a stale client gets the conflict with the
    // current document even if its settings are invalid as well.
    if (std::get<uint64_t>(revision) != config_.revision()) return conflict(config_);
    auto settings = settingsOf(body);
    if (auto* bad = std::get_if<Reply>(&settings)) return std::move(*bad);
    // The settings are moved out of the variant here, so nothing below may use them. The revision
    // in the log is read after this step.
    config_.store(std::move(std::get<Json>(settings)));
    logs_.append("info", "config", "config.saved", "配置已保存", Json{{"revision", config_.revision()}});
    return jsonReply(200, Json{{"config", config_.document()}});
  }

  if (path.size() >= 3 && path[1] == "cdn" && path[2] == "benchmark") {
    if (path.size() == 4 && path[3] == "progress") {
      if (r.method != "GET") return routes::methodNotAllowed(r.method, "GET");
      std::lock_guard lock(mu_);
      return jsonReply(200, Json{{"progress", cdn_.progress()}});
    }
    if (path.size() != 3) return std::nullopt;
    if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
    auto parsed = routes::jsonBody(r);
    if (auto* bad = std::get_if<Reply>(&parsed)) return std::move(*bad);
    const Json& body = std::get<Json>(parsed);
    std::string provider;
    // A missing provider, or one that is not a string, stays empty and is left to validProvider to
    // judge.
    if (auto it = body.find("provider"); it != body.end() && it->is_string()) provider = it->get<std::string>();
    if (!CdnBenchmark::validProvider(provider))
      return errorReply(400, "cdn_provider_invalid", "CDN 服务商无效", Json{{"field", "provider"}});
    // Held until the reply is built, so the revision that was compared is still the current one
    // when the results are stored.
    std::lock_guard lock(mu_);
    auto revision = baseRevision(body);
    if (auto* bad = std::get_if<Reply>(&revision)) return std::move(*bad);
    if (std::get<uint64_t>(revision) != config_.revision()) return conflict(config_);
    auto settings = settingsOf(body);
    if (auto* bad = std::get_if<Reply>(&settings)) return std::move(*bad);
    if (cdn_.active()) return errorReply(409, "cdn_benchmark_busy", "已有 CDN 优选正在进行");
    // The run starts from the settings in the request, not from the stored ones. Storing what it
    // returns therefore also saves other edits the client sent along.
    CdnBenchmark::Run run = cdn_.start(std::get<Json>(settings), provider);
    config_.store(std::move(run.settings));
    logs_.append("info", "cdn", "cdn.benchmark", "CDN 优选完成",
                 Json{{"results", run.results.size()}, {"failures", run.failures.size()}});
    Reply reply =
        jsonReply(200, Json{{"config", config_.document()}, {"results", run.results}, {"failures", run.failures}});
    // The results are already stored at this point. The run's duration only travels with the
    // reply.
    reply.delayMs = cdn_.durationMs();
    return reply;
  }
  return std::nullopt;
}

}  // namespace nbr::simdaemon
