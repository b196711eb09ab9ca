#include "shell/bridge_protocol.h"

namespace nbr::shell {
namespace {

common::Result<uint64_t> readId(const Json& v) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return common::fail("bridge: id must be an integer");
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)
    return common::fail("bridge: id must not be negative");
  uint64_t id = v.get<uint64_t>();
  if (id > kMaxCallId) return common::fail("bridge: id out of range");
  return id;
}

std::string dumpSafe(const Json& v) {
  // ASCII-only output keeps U+2028/U+2029 and invalid UTF-8 from reaching the script text.
  return v.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

common::Result<BridgeMessage> parseBridgeMessage(std::string_view text) {
  if (text.size() > kMaxBridgeMessageBytes) return common::fail("bridge: message too large");
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded()) return common::fail("bridge: message is not JSON");
  if (!msg.is_object()) return common::fail("bridge: message is not an object");

  if (auto c = msg.find("cancel"); c != msg.end()) {
    uint64_t id = TRY(readId(*c));
    return BridgeMessage{BridgeCancel{id}};
  }
  auto id = msg.find("id");
  if (id == msg.end()) return common::fail("bridge: message has no id");
  BridgeCall call;
  call.id = TRY(readId(*id));
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
    return common::fail("bridge: method must be a non-empty string");
  call.method = method->get<std::string>();
  if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
    if (!args->is_array()) return common::fail("bridge: args must be an array");
    call.args = std::move(*args);
  }
  return BridgeMessage{std::move(call)};
}

uint64_t callIdOf(std::string_view text) {
  if (text.size() > kMaxBridgeMessageBytes) return 0;
  Json msg = Json::parse(text, nullptr, false);
  if (!msg.is_object()) return 0;
  auto id = msg.find("id");
  if (id == msg.end()) return 0;
  auto parsed = readId(*id);
  return parsed ? *parsed : 0;
}

// Replies and events are written piece by piece rather than as one document: the payload can be
// large (a settings document, a batch of log entries) and copying it into an envelope first
// would double the work of every message.
std::string replyOk(uint64_t id, const Json& result) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":" + dumpSafe(result) + "}";
}

std::string replyError(uint64_t id, std::string_view error) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["ok"] = false;
  reply["error"] = std::string(error);
  return dumpSafe(reply);
}

std::string eventMessage(std::string_view name, const Json& data) { return eventMessageText(name, dumpSafe(data)); }

std::string eventMessageText(std::string_view name, std::string_view payloadJson) {
  std::string message = "{\"name\":" + dumpSafe(Json(std::string(name))) + ",\"data\":";
  message += payloadJson;
  message += '}';
  return message;
}

std::string deliveryScript(std::string_view handler, std::string_view message) {
  // A JSON string is a JavaScript string literal; ASCII-only escaping makes it safe anywhere.
  std::string literal = dumpSafe(Json(std::string(message)));
  std::string script = "window.nbrBridge&&window.nbrBridge.";
  script += handler;
  script += "(";
  script += literal;
  script += ");";
  return script;
}

}  // namespace nbr::shell
