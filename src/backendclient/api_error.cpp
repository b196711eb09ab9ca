/*
 * Carries a failed daemon answer from the HTTP response to the caller's result. decodeAPIError
 * fills an APIError, toError wraps it as the payload of a common error, and errorView finds that
 * payload again to get the code and text. Errors without a payload get a general code there.
 */
#include "backendclient/api_error.h"

#include <fmt/format.h>

#include "common/error_codes.h"

namespace nbr::backendclient {

using common::readField;

std::string APIError::text() const {
  if (!Message.empty()) return Message;
  return fmt::format("控制接口返回状态 {}", Status);
}

common::Error APIError::toError() const { return common::Error::withPayload(text(), *this); }

common::Error localAPIError(std::string code, std::string message) {
  APIError e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return e.toError();
}

namespace {

common::Status readEnvelope(const common::Json& body, APIError& out) {
  if (!body.is_object()) return common::fail("not an error envelope");
  auto it = body.find("error");
  // A missing or null "error" counts as success and leaves `out` untouched.
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_object()) return common::fail("not an error envelope");
  const common::Json& e = *it;
  // Decoded into a separate value, so a field of the wrong type halfway through leaves `out` as it
  // was.
  APIError decoded;
  TRY(readField(e, "field", decoded.Field));
  TRY(readField(e, "line", decoded.Line));
  TRY(readField(e, "code", decoded.Code));
  TRY(readField(e, "message", decoded.Message));
  TRY(readField(e, "failedComponent", decoded.FailedComponent));
  TRY(readField(e, "detail", decoded.Detail));
  TRY(readField(e, "operationId", decoded.OperationID));
  TRY(readField(e, "currentConfig", decoded.CurrentConfig));
  TRY(readField(e, "currentUserFile", decoded.CurrentUserFile));
  out = std::move(decoded);
  return {};
}

}  // namespace

APIError decodeAPIError(transports::Response& response) {
  APIError out;
  std::string partial;
  auto body = response.readUpTo(kErrorEnvelopeLimit, &partial);
  // When the read fails, the bytes gathered so far are still tried.
  std::string data = body ? std::move(*body) : std::move(partial);
  if (auto json = common::decodeFirstValue(data, kErrorEnvelopeLimit)) {
    (void)readEnvelope(*json, out);  // a body that is no envelope leaves the fields empty
  }
  // Set after decoding, because readEnvelope replaces the whole object.
  out.Status = response.status();
  // Applies only without a code from the daemon; a message sent without one is replaced.
  if (out.Status == 401 && out.Code.empty()) {
    out.Code = errc::AuthenticationFailed;
    out.Message = "控制凭据被拒绝";
  }
  return out;
}

std::pair<std::string, std::string> errorView(const common::Error& error) {
  if (const APIError* api = error.find<APIError>()) return {api->Code, api->text()};
  if (common::isDeadlineExceeded(error)) return {errc::ControlTimeout, "控制服务响应超时"};
  if (common::isCanceled(error)) return {"canceled", "请求已取消"};
  // Any other error without a payload ends here, whatever its cause.
  return {errc::ControlUnreachable, "无法连接后端进程"};
}

}  // namespace nbr::backendclient
