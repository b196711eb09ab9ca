/*
 * Checks the bearer token, routes a request by its path, and holds the settings that change the
 * identity answers. answer() authenticates first, splits the path, then offers the request to each
 * route group until one returns a reply. The setters and the routes here share identity_ and
 * statusPatch_ under mu_, while the listener flags are atomics and need no lock. The helpers in
 * routes build the common 405 and 400 replies.
 */
#include "control_api.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

namespace routes {

Reply methodNotAllowed(std::string_view method, std::string_view allow) {
  Reply r = errorReply(405, "method_not_allowed", "method " + std::string(method) + " not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// Parsing with exceptions off yields a discarded value for bad text, so an empty or malformed body
// becomes a 400 instead of a throw. Valid JSON that is not an object, such as [1], gets the same
// 400.
std::variant<Json, Reply> jsonBody(const ApiRequest& r) {
  Json body = Json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return errorReply(400, "invalid_request", "请求体不是 JSON 对象");
  return body;
}

}  // namespace routes

ControlApi::ControlApi(std::string token, DaemonIdentity identity, bool engineRunning)
    : token_(std::move(token)), identity_(std::move(identity)), engine_(engineRunning) {
  // Read launchMode from identity_, because the identity parameter has already been moved from.
  logs_.append("info", "daemon", "daemon.started", "后端进程已启动", Json{{"launchMode", identity_.launchMode}});
  if (engineRunning) logs_.append("info", "engine", "engine.started", "网络服务已启动");
}

bool ControlApi::authorized(std::string_view authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization.starts_with(scheme)) return false;
  std::string_view presented = authorization.substr(scheme.size());
  // The lengths must match first, since CRYPTO_memcmp reads token_.size() bytes from both sides.
  // It takes the same time wherever the bytes differ.
  return presented.size() == token_.size() && CRYPTO_memcmp(presented.data(), token_.data(), token_.size()) == 0;
}

Reply ControlApi::answer(const ApiRequest& request) {
  std::string_view target = request.target;
  std::string_view rawPath = target.substr(0, target.find('?'));
  {
    // The lock ends with this block: route handlers such as identityRoutes take mu_ themselves,
    // and a std::mutex locked twice by one thread would deadlock. Refused requests are counted
    // too.
    std::lock_guard lock(mu_);
    ++requests_;
    // The real daemon answers 401 without a code; the client names it "authentication_failed".
    if (rejectAllTokens_ || !authorized(request.authorization)) return errorReply(401, "", "bearer token rejected");
  }
  auto path = pathSegments(rawPath);
  if (!path || path->size() < 2 || (*path)[0] != "v1")
    return errorReply(404, "not_found", "no such endpoint: " + std::string(rawPath));
  // nullopt means "not my path" and passes the request on; the first reply wins, even if it is an
  // error such as 405.
  for (auto route : {&ControlApi::identityRoutes, &ControlApi::configRoutes, &ControlApi::engineRoutes,
                     &ControlApi::monitorRoutes, &ControlApi::catalogRoutes, &ControlApi::supportRoutes}) {
    if (auto reply = (this->*route)(request, *path)) return std::move(*reply);
  }
  return errorReply(404, "not_found", "no such endpoint: " + std::string(rawPath));
}

std::optional<Reply> ControlApi::identityRoutes(const ApiRequest& r, const std::vector<std::string>& path) {
  if (path.size() != 2) return std::nullopt;
  const std::string& name = path[1];
  // Unknown names are passed on before the method is checked, so a 405 is given just for paths
  // that belong here.
  if (name != "health" && name != "capabilities" && name != "status") return std::nullopt;
  if (r.method != "GET") return routes::methodNotAllowed(r.method, "GET");
  std::lock_guard lock(mu_);
  if (name == "health") return jsonReply(200, identity_.healthJson());
  if (name == "capabilities") return jsonReply(200, identity_.capabilitiesJson(unixUp_.load(), tcpUp_.load()));
  Json body = engine_.status(config_.revision());
  // The merge patch goes on top of the live status: {"a":1,"b":null} sets a and removes b.
  body.merge_patch(statusPatch_);
  return jsonReply(200, body);
}

void ControlApi::setVersions(std::string daemonVersion, std::string apiVersion) {
  std::lock_guard lock(mu_);
  identity_.daemonVersion = std::move(daemonVersion);
  identity_.apiVersion = std::move(apiVersion);
}

void ControlApi::setFeature(const std::string& name, std::optional<Json> value) {
  std::lock_guard lock(mu_);
  identity_.setFeature(name, std::move(value));
}

void ControlApi::setRejectAllTokens(bool reject) {
  std::lock_guard lock(mu_);
  rejectAllTokens_ = reject;
}

void ControlApi::patchStatus(Json patch) {
  if (!patch.is_object()) return;
  std::lock_guard lock(mu_);
  // An empty object is the way to drop all patches stored so far.
  if (patch.empty()) {
    statusPatch_ = Json::object();
    return;
  }
  // Patches accumulate: a later null still removes the key, so keep nulls in the stored patch.
  for (auto& [key, value] : patch.items()) statusPatch_[key] = value;
}

void ControlApi::setListenerUp(const std::string& transport, bool up) {
  if (transport == "unix") unixUp_ = up;
  if (transport == "tcp") tcpUp_ = up;
}

void ControlApi::onShutdown(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  shutdownHandler_ = std::move(fn);
}

void ControlApi::setSupportPending(std::optional<std::pair<uint64_t, std::string>> page) {
  std::lock_guard lock(mu_);
  supportPending_ = std::move(page);
}

}  // namespace nbr::simdaemon
