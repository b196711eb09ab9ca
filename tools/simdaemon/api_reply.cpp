/*
 * Builds JSON replies: the error forms wrap code and message in an envelope and pass it to
 * jsonReply, where the body is serialized.
 */
#include "api_reply.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

Json errorEnvelope(std::string_view code, std::string_view message) {
  Json inner = Json::object();
  if (!code.empty()) inner["code"] = code;
  inner["message"] = message;
  return Json{{"error", std::move(inner)}};
}

Reply jsonReply(int status, const Json& body) {
  Reply r;
  r.status = status;
  // Invalid UTF-8 is written as the replacement character; the default handler would throw.
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Reply errorReply(int status, std::string_view code, std::string_view message) {
  return jsonReply(status, errorEnvelope(code, message));
}

Reply errorReply(int status, std::string_view code, std::string_view message, const Json& extra) {
  Json envelope = errorEnvelope(code, message);
  // A key of extra that the envelope already has, such as "message", overwrites it.
  for (const auto& [key, value] : extra.items()) envelope["error"][key] = value;
  return jsonReply(status, envelope);
}

}  // namespace nbr::simdaemon
