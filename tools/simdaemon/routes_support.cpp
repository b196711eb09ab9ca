// Routes of certificates, diagnostics, DNS server tests, the support page and shutdown.

#include "control_api.h"
#include "diagnostics_zip.h"
#include "dns_upstream_test.h"
#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

std::optional<Reply> ControlApi::supportRoutes(const ApiRequest& r, const std::vector<std::string>& path) {
  if (path[1] == "cert" && path.size() == 3) {
    std::lock_guard lock(mu_);
    // These two names are reads and need GET. Any other name needs POST and goes to action()
    // unchecked, so a GET on an unknown name is refused for its method.
    if (path[2] == "status" || path[2] == "export") {
      if (r.method != "GET") return routes::methodNotAllowed(r.method, "GET");
      return path[2] == "status" ? certificates_.status() : certificates_.exportFile();
    }
    if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
    Reply reply = certificates_.action(path[2]);
    if (reply.status == 200) logs_.append("info", "cert", "cert." + path[2], "根证书操作已完成");
    return reply;
  }
  if (path.size() == 3 && path[1] == "diagnostics" && path[2] == "export") {
    if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
    std::lock_guard lock(mu_);
    Json status = engine_.status(config_.revision());
    // Asks for the 200 latest cursors: latest 950 reads on from 750. The comparison keeps the
    // unsigned subtraction from wrapping when latest is below 200, where reading starts at 0.
    LogRing::Batch recent = logs_.after(logs_.latest() > 200 ? logs_.latest() - 200 : 0, 200, 1 << 20);
    std::string logText;
    // One entry per line, as the .ndjson member needs. The cursor itself is not written.
    for (const auto& [cursor, text] : recent.entries) logText += text + "\n";
    Reply reply;
    reply.contentType = "application/zip";
    // The status and the configuration are taken under one hold of mu_, so they describe the same
    // moment for all that the lock guards.
    reply.body = storedZip({{"status.json", status.dump(2) + "\n"},
                            {"config.json", config_.document().dump(2) + "\n"},
                            {"logs.ndjson", logText}});
    reply.headers.emplace_back("Content-Disposition",
                               "attachment; filename=\"nbr-diagnostics-" + std::to_string(nowUnixMillis()) + ".zip\"");
    return reply;
  }
  if (path.size() == 4 && path[1] == "dns" && path[2] == "upstreams" && path[3] == "test") {
    if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
    auto parsed = routes::jsonBody(r);
    if (auto* bad = std::get_if<Reply>(&parsed)) return std::move(*bad);
    std::lock_guard lock(mu_);
    return testDnsUpstreams(std::get<Json>(parsed), requests_);
  }
  if (path.size() == 3 && path[1] == "support") {
    std::lock_guard lock(mu_);
    if (path[2] == "pending") {
      if (r.method != "GET") return routes::methodNotAllowed(r.method, "GET");
      // Reading the pending page does not clear it, so a client may ask repeatedly. It goes away
      // once "opened" confirms its id.
      if (!supportPending_) return errorReply(404, "support_page_not_pending", "没有待打开的支持页面");
      return jsonReply(200, Json{{"id", supportPending_->first}, {"url", supportPending_->second}});
    }
    if (path[2] == "opened") {
      if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
      auto parsed = routes::jsonBody(r);
      if (auto* bad = std::get_if<Reply>(&parsed)) return std::move(*bad);
      const Json& body = std::get<Json>(parsed);
      auto id = body.find("id");
      if (id == body.end() || !id->is_number_unsigned())
        return errorReply(400, "invalid_request", "请求缺少页面编号", Json{{"field", "id"}});
      // The id must match, so that a late confirmation of an earlier page cannot clear a newer
      // one.
      if (!supportPending_ || supportPending_->first != id->get<uint64_t>())
        return errorReply(409, "support_page_mismatch", "支持页面已变化");
      supportPending_.reset();
      // The store takes whole settings, so a copy is changed in one place and written back. No
      // revision is asked of the client; the reply gives it the current one to base its next write
      // on.
      Json settings = config_.settings();
      settings["support"]["lastOpenedAt"] = nowUnixMillis();
      config_.store(std::move(settings));
      return jsonReply(200, Json{{"ok", true}, {"revision", config_.revision()}});
    }
    return std::nullopt;
  }
  if (path.size() == 3 && path[1] == "daemon" && path[2] == "shutdown") {
    if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
    std::lock_guard lock(mu_);
    // A repeated request is answered without another log entry and without attaching the handler
    // again.
    if (shutdownAccepted_) return jsonReply(202, Json{{"state", "already_stopped"}});
    shutdownAccepted_ = true;
    // With the engine stopped there is nothing to stop but the daemon itself; it exits all the same.
    engine_.advance();
    // Only picks the word in the reply: "already_stopped" for a stopped engine, "accepted" for any
    // other state.
    const bool idle = engine_.state().engine == "stopped";
    logs_.append("info", "daemon", "daemon.shutdown", "后端进程正在退出");
    Reply reply = jsonReply(202, Json{{"state", idle ? "already_stopped" : "accepted"}});
    // Attached to the reply, not called. A call here would run it with mu_ held and before the
    // reply is even returned.
    reply.afterWrite = shutdownHandler_;
    return reply;
  }
  return std::nullopt;
}

}  // namespace nbr::simdaemon
