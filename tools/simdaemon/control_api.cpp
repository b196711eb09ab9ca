#include "control_api.h"

#include <openssl/crypto.h>

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

namespace {

Reply jsonReply(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

}  // namespace

Json errorEnvelope(std::string_view code, std::string_view message) {
  Json inner = Json::object();
  if (!code.empty()) inner["code"] = code;
  inner["message"] = message;
  return Json{{"error", std::move(inner)}};
}

ControlApi::ControlApi(std::string token, DaemonIdentity identity, EngineState engine)
    : token_(std::move(token)), identity_(std::move(identity)), engine_(std::move(engine)) {}

bool ControlApi::authorized(std::string_view authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization.starts_with(scheme)) return false;
  std::string_view presented = authorization.substr(scheme.size());
  return presented.size() == token_.size() && CRYPTO_memcmp(presented.data(), token_.data(), token_.size()) == 0;
}

Reply ControlApi::answer(std::string_view method, std::string_view target, std::string_view authorization) const {
  std::string_view path = target.substr(0, target.find('?'));
  std::lock_guard lock(mu_);
  // The real daemon answers 401 without a code; the client names it "authentication_failed".
  if (rejectAllTokens_ || !authorized(authorization)) return jsonReply(401, errorEnvelope("", "bearer token rejected"));

  Json body;
  if (path == "/v1/health") {
    body = identity_.healthJson();
  } else if (path == "/v1/capabilities") {
    body = identity_.capabilitiesJson(unixUp_.load(), tcpUp_.load());
  } else if (path == "/v1/status") {
    body = engine_.statusJson();
    body.merge_patch(statusPatch_);
  } else {
    return jsonReply(404, errorEnvelope("not_found", "no such endpoint: " + std::string(path)));
  }
  if (method != "GET") {
    Reply r = jsonReply(405, errorEnvelope("method_not_allowed", "method " + std::string(method) + " not allowed"));
    r.headers.emplace_back("Allow", "GET");
    return r;
  }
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

}  // namespace nbr::simdaemon
